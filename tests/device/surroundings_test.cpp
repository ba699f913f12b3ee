// Faults of the surroundings: a port another program holds, a parameter
// file that changes between start-ups, another pass phrase.
#include <cstdlib>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {
namespace {

// Holds the board's port open, exclusively, as another program would.
class PortHolder {
 public:
  PortHolder() {
#ifdef _WIN32
    const std::string path = "\\\\.\\" + boardPort();
    // The zero share mode makes the handle exclusive: until it is closed, another open of this
    // port fails.
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
#else
    // The first three characters of the port name are dropped and the rest kept, so COM7 becomes
    // com7 under QX_COM_DIR. That variable must be set, since a std::string cannot be built from a
    // null pointer.
    const std::string path = std::string(std::getenv("QX_COM_DIR")) + "/com" + boardPort().substr(3);
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    // The lock belongs to this open file and goes when it is closed. It is advisory: a plain open
    // still succeeds, and only code that asks for the lock too is turned away.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
#endif
  }
  ~PortHolder() {
#ifdef _WIN32
    CloseHandle(h_);
#else
    ::close(fd_);
#endif
  }
  bool held() const {
#ifdef _WIN32
    return h_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_;
#else
  int fd_;
#endif
};

TEST_F(DeviceTest, PortHeldByAnotherProgramFailsAtCreateFile) {
#ifdef _WIN32
  // Wine's ntdll exports this function and Windows' does not, which tells the two apart at run
  // time.
  if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine does not keep serial devices exclusive; Windows does";
#endif
  {
    // The inner block ends the holder's life, so the port is free again before the second
    // start-up.
    PortHolder other;
    ASSERT_TRUE(other.held());
    EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 0);
    EXPECT_TRUE(reports().hasSystemError(qxmsg::kOpenCreateFile)) << reports().dump();
  }
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
}

// Null removes the variable; on Windows an empty value passed to _putenv_s does the same.
void setPassPhrase(const char* v) {
#ifdef _WIN32
  _putenv_s("QX_PARAM_PASSPHRASE", v ? v : "");
#else
  if (v)
    setenv("QX_PARAM_PASSPHRASE", v, 1);
  else
    unsetenv("QX_PARAM_PASSPHRASE");
#endif
}

TEST_F(DeviceTest, ParameterFileChangesBetweenStartUps) {
  TempDir dir;
  dir.write("QX5120Prms.ini", "AO.x=0\nAO.y=0\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n");
  up();
  sim().accel(64, 64, 64);
  // (64 - 0) / 64 is 1 g. The constant is 9.80665 rounded to float and written out exactly, so the
  // comparison needs no tolerance.
  EXPECT_EQ(static_cast<double>(QXD_GetAccelerationDataF().x), 9.8066501617431640625);
  QXD_DeinitDevice();
  // Changed: the new values replace the old ones.
  dir.write("QX5120Prms.ini", "AO.x=0\nAO.y=0\nAO.z=0\nAS.x=32\nAS.y=32\nAS.z=32\n");
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  // The board still sends 64, now divided by 32: 2 g. Doubling a float is exact.
  EXPECT_EQ(static_cast<double>(QXD_GetAccelerationDataF().x), 2 * 9.8066501617431640625);
  QXD_DeinitDevice();
  // A folder in its place cannot be read: the last calibration stays.
  dir.remove("QX5120Prms.ini");
#ifdef _WIN32
  CreateDirectoryA("QX5120Prms.ini", nullptr);
#else
  ASSERT_EQ(mkdir("QX5120Prms.ini", 0755), 0);
#endif
  // Cleared so that the report checked below can only come from this start-up.
  reports().clear();
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  EXPECT_TRUE(reports().hasSystemError(qxmsg::kFileOpen)) << reports().dump();
  EXPECT_EQ(static_cast<double>(QXD_GetAccelerationDataF().x), 2 * 9.8066501617431640625);
  QXD_DeinitDevice();
#ifdef _WIN32
  RemoveDirectoryA("QX5120Prms.ini");
#else
  rmdir("QX5120Prms.ini");
#endif
}

TEST_F(DeviceTest, AnotherPassPhraseFromTheSetting) {
  TempDir dir;
  // Made with the pass phrase "other-phrase" (see the fixtures' recipe).
  dir.write("QX5120Prms.ini", readTestData("params/enc_wrongkey.bin"));
  setPassPhrase("other-phrase");
  reports().clear();
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  // The setting is needed only during start-up; the reading below still uses the decrypted
  // calibration.
  setPassPhrase(nullptr);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
  sim().accel(76, 61, 2);  // AO 12/-3/7, AS 64/65/66
  // (76 - 12) / 64 is 1 g, which needs the file's own offset and scale.
  EXPECT_EQ(static_cast<double>(QXD_GetAccelerationDataF().x), 9.8066501617431640625);
}

}  // namespace
}  // namespace qxtest
