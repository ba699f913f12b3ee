# The library's sources, relative to the source root: one list for the
# product's build and the fuzz build, so the two cannot drift apart.
set(QX_SOURCES
  common/qxos.cpp common/qxerror.cpp common/qxreporthandler.cpp common/qxtrace.cpp
  bridge/serial.cpp bridge/commands.cpp bridge/link.cpp bridge/stepkeeper.cpp
  driver/driver.cpp driver/emulator.cpp driver/accel.cpp driver/library.cpp
  timer/multitimer.cpp
  params/textfile.cpp params/paramfile.cpp params/fng.cpp)
# Platform files: name_win32.cpp on Windows. Elsewhere, name_posix.cpp where
# the file makes POSIX calls alone (QX_PLATFORM), and name_linux.cpp where it
# makes Linux's own as well, such as eventfd, timerfd or /proc (QX_OS): a port
# to another system writes those again.
if(WIN32)
  set(QX_PLATFORM win32)
  set(QX_OS win32)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(QX_PLATFORM posix)
  set(QX_OS linux)
else()
  message(FATAL_ERROR "${CMAKE_SYSTEM_NAME} has no port: the *_linux.cpp files have no counterpart for it")
endif()
list(APPEND QX_SOURCES common/qxos_${QX_OS}.cpp bridge/serial_${QX_PLATFORM}.cpp timer/timer_${QX_OS}.cpp
  params/fileio_${QX_PLATFORM}.cpp params/crypto_${QX_PLATFORM}.cpp params/fng_${QX_OS}.cpp)
