# The library's sources, relative to the source root: one list for the
# product's build and the fuzz build, so the two cannot drift apart.
set(QX_SOURCES
  common/qxos.cpp common/qxerror.cpp common/qxreporthandler.cpp common/qxtrace.cpp
  bridge/serial.cpp bridge/commands.cpp bridge/link.cpp bridge/stepkeeper.cpp
  driver/driver.cpp driver/emulator.cpp driver/accel.cpp driver/library.cpp
  timer/multitimer.cpp
  params/textfile.cpp params/paramfile.cpp params/fng.cpp)
if(WIN32)
  set(QX_PLATFORM win32)
else()
  set(QX_PLATFORM posix)
endif()
foreach(piece common/qxos bridge/serial timer/timer params/fileio params/crypto params/fng)
  list(APPEND QX_SOURCES ${piece}_${QX_PLATFORM}.cpp)
endforeach()
