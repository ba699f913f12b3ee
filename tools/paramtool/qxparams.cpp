// qxparams: makes and checks the library's parameter files.
//   qxparams encrypt PLAIN OUT   encrypts a plain parameter file
//   qxparams decrypt FILE OUT    writes the plain text of a file (plain or encrypted)
//   qxparams check FILE          prints the three tables as the library parses them
// The pass phrase is QX_PARAM_PASSPHRASE, or the library's default.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/qxos.h"
#include "params/crypto.h"
#include "params/paramfile.h"
#include "params/textfile.h"
#include "tools/common/file_write.h"
#include "tools/common/param_io.h"
#include "tools/common/param_text.h"
#include "tools/common/version.h"

namespace {

void usage(FILE* f) {
  std::fprintf(f,
               "usage: qxparams encrypt PLAIN OUT | decrypt FILE OUT | check FILE\n"
               "  the pass phrase is taken from QX_PARAM_PASSPHRASE, or the library's default\n");
}

// The library's reports, shown as they come.
void showReport(const char* s) {
  if (std::strcmp(s, "QX Error Report : ") != 0) std::fprintf(stderr, "library: %s", s);
}

// Writes OUT as a calibration writes its parameter file: the bytes go to a
// temporary file beside it, which check may refuse, an existing OUT is kept
// as a backup, and the temporary file is renamed into place. Nothing is
// changed when any step fails. Says why (with the qxparams: prefix) and
// returns false, or returns true with *backup named when there was an OUT.
bool writeOut(const std::string& path, const std::string& bytes,
              const std::function<std::string(const std::string&)>& check, std::string* backup) {
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::string old;
  if (exists && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "qxparams: %s exists and is not a file; give the path of a file to write\n", path.c_str());
    return false;
  }
  if (exists && !qxfile::readAll(path, &old)) {
    std::fprintf(stderr, "qxparams: cannot read %s to keep a backup of it (%s); nothing was written\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  const int mode = exists ? static_cast<int>(st.st_mode & 07777) : -1;
  const std::string why = qxfile::replace(path, bytes, exists ? &old : nullptr, mode, check, backup);
  if (!why.empty()) {
    std::fprintf(stderr, "qxparams: %s; %s\n", why.c_str(),
                 exists ? (path + " is as it was").c_str() : "nothing was written");
    return false;
  }
  return true;
}

void saidBackup(const std::string& backup) {
  if (!backup.empty()) std::printf("the old file is kept as %s\n", backup.c_str());
}

int encrypt(const std::string& in, const std::string& outPath) {
  std::string plain, enc;
  if (!qxfile::readAll(in, &plain)) {
    std::fprintf(stderr, "qxparams: cannot read %s\n", in.c_str());
    return 1;
  }
  const std::string why = qxparamio::encryptForReader(&plain, &enc);
  if (!why.empty()) {
    std::fprintf(stderr, "qxparams: %s\n", why.c_str());
    return 1;
  }
  const auto readsBack = [&](const std::string& tmp) -> std::string {
    std::string back;
    bool wasEncrypted = false;
    if (qxparamio::plainTextOf(tmp, &back, &wasEncrypted) && wasEncrypted && back == plain) return "";
    return outPath + " would not read back as it was written";
  };
  std::string backup;
  if (!writeOut(outPath, enc, readsBack, &backup)) return 1;
  std::printf("encrypted %zu bytes into %s (%zu bytes)\n", plain.size(), outPath.c_str(), enc.size());
  saidBackup(backup);
  return 0;
}

// A file meant as plain text that the reader takes for encrypted (text with
// a byte of 0x80 or more among bytes 2-511): says which byte made it so.
bool misreadAsEncrypted(const std::string& path) {
  std::string head;
  if (!qxfile::readAll(path, &head)) return false;
  if (head.size() > 512) head.resize(512);
  const qxparamtext::Clue c = qxparamtext::findTextClue(head);
  if (!c.found) return false;
  std::fprintf(stderr, "qxparams: %s is read as encrypted: %s\n", path.c_str(), qxparamtext::explain(c).c_str());
  return true;
}

int decrypt(const std::string& in, const std::string& outPath) {
  std::string plain;
  bool enc = false;
  if (misreadAsEncrypted(in)) return 1;
  if (!qxparamio::plainTextOf(in, &plain, &enc)) {
    std::fprintf(stderr, "qxparams: cannot read %s (the library's report is above)\n", in.c_str());
    return 1;
  }
  std::string backup;
  if (!writeOut(outPath, plain, nullptr, &backup)) return 1;
  std::printf("%s was %s; wrote %zu bytes of plain text to %s\n", in.c_str(), enc ? "encrypted" : "plain",
              plain.size(), outPath.c_str());
  saidBackup(backup);
  return 0;
}

int check(const std::string& in) {
  if (misreadAsEncrypted(in)) return 1;
  ParameterFile p;
  if (!p.Load(in.c_str())) {
    std::fprintf(stderr, "qxparams: cannot open %s (the library's report is above)\n", in.c_str());
    return 1;
  }
  std::printf("integers:\n");
  for (const auto& e : p.ints()) std::printf("  [%s] = %d\n", e.first.c_str(), e.second);
  std::printf("reals:\n");
  for (const auto& e : p.reals()) std::printf("  [%s] = %.17g\n", e.first.c_str(), e.second);
  std::printf("texts:\n");
  for (const auto& e : p.texts()) std::printf("  [%s] = [%s]\n", e.first.c_str(), e.second.c_str());
  int missing = 0;
  for (const char* k : {"AO.x", "AO.y", "AO.z", "AS.x", "AS.y", "AS.z"}) {
    if (!p.ints().count(k)) {
      std::printf("missing: %s\n", k);
      ++missing;
    }
  }
  if (missing == 0) std::printf("all six calibration values are present\n");
  return missing ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qxtools::printedVersion(argc, argv, "qxparams")) return 0;
  qx::setDebugSink(showReport);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (const size_t n = qxparamtext::shortPassPhrase(std::getenv("QX_PARAM_PASSPHRASE"))) {
    // The reader would pass over it for its default, and say nothing.
    std::fprintf(stderr,
                 "qxparams: QX_PARAM_PASSPHRASE is %lu byte(s) long; a pass phrase has at least 4 bytes, and the "
                 "library would use its default instead: set the right one, or unset it for the default\n",
                 static_cast<unsigned long>(n));
    return 2;
  }
  if (cmd == "encrypt" && argc == 4) return encrypt(argv[2], argv[3]);
  if (cmd == "decrypt" && argc == 4) return decrypt(argv[2], argv[3]);
  if (cmd == "check" && argc == 3) return check(argv[2]);
  if (cmd == "-h" || cmd == "--help") {
    usage(stdout);
    return 0;
  }
  std::fprintf(stderr, "qxparams: %s\n", cmd.empty() ? "no command given" : ("bad command line for '" + cmd + "'").c_str());
  usage(stderr);
  return 2;
}
