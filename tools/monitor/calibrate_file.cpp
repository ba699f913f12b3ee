#include "tools/monitor/calibrate_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/qxos.h"
#include "params/textfile.h"
#include "params/paramfile.h"
#include "tools/common/file_write.h"
#include "tools/common/param_io.h"
#include "tools/common/param_text.h"

namespace qxcal {

const char* const kKeys[6] = {"AO.x", "AO.y", "AO.z", "AS.x", "AS.y", "AS.z"};

namespace {

// The reports of the tool's own copy of the reader, kept to say why a file
// cannot be read.
std::mutex g_notesLock;
std::vector<std::string> g_notes;
void note(const char* text) {
  if (std::strcmp(text, "QX Error Report : ") == 0) return;
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  std::lock_guard<std::mutex> g(g_notesLock);
  g_notes.push_back(t);
}
std::string lastNote() {
  std::lock_guard<std::mutex> g(g_notesLock);
  std::string n = g_notes.empty() ? std::string() : g_notes.back();
  g_notes.clear();
  return n;
}

std::string errText(int e) { return std::strerror(e); }

// The integer-table key a line gives, as the library's parser takes it
// (its text ends at a carriage return; the key is what comes before the
// last '='; comments and '$' or '&' values are not integers). "" for none.
std::string intKeyOf(const std::string& physical) {
  std::string text = physical.substr(0, physical.find_first_of("\r\n"));
  if (text.size() > 255) return "";  // read in pieces: not one line to the parser
  const size_t eq = text.rfind('=');
  if (eq == std::string::npos || text.compare(0, 2, "//") == 0) return "";
  const char first = eq + 1 < text.size() ? text[eq + 1] : '\0';
  if (first == '$' || first == '&') return "";
  return text.substr(0, eq);
}

}  // namespace

std::string ParamOutput::prepare(const std::string& path, bool encrypt) {
  qx::setDebugSink(note);
  lastNote();
  path_ = path;
  const size_t slash = path.find_last_of(qxfile::os::pathSeparators());
  dir_ = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "the folder " + dir_ + " of " + path + " does not exist; give --out a path in a folder that exists";
  exists_ = ::stat(path.c_str(), &st) == 0;
  if (exists_ && !S_ISREG(st.st_mode)) return path + " exists and is not a file; give --out the parameter file's path";
  if (exists_) {
    if (!qxfile::readAll(path, &oldRaw_)) return "cannot read " + path + " (" + errText(errno) + ")";
    if (!qxparamio::plainTextOf(path, &oldText_, &wasEncrypted_)) {
      const std::string why = lastNote();
      const qxparamtext::Clue clue = qxparamtext::findTextClue(oldRaw_.substr(0, 512));
      if (clue.found) return path + " is read as encrypted: " + qxparamtext::explain(clue) + "; it is left as it is";
      return "cannot read the existing " + path + (why.empty() ? "" : " (" + why + ")") +
             (wasEncrypted_ ? "; it is encrypted, and does not decrypt with the pass phrase in use "
                              "(QX_PARAM_PASSPHRASE, or the default)"
                            : "") +
             "; its other lines would be lost, so nothing is calibrated: fix or move it first";
    }
    ParameterFile p;
    for (size_t start = 0; start < oldText_.size();) {
      size_t nl = oldText_.find('\n', start);
      nl = nl == std::string::npos ? oldText_.size() : nl + 1;
      oldBytes_.push_back(oldText_.substr(start, nl - start));
      start = nl;
    }
    p.Load(path.c_str());
    for (int i = 0; i < 6; ++i) {
      auto it = p.ints().find(kKeys[i]);
      have_[i] = it != p.ints().end();
      if (have_[i]) old_[i] = it->second;
    }
    // Kept where files have POSIX permissions (a no-op elsewhere).
    mode_ = static_cast<int>(st.st_mode & 07777);
  }
  // An encrypted file stays encrypted; --encrypt makes a plain one so.
  encrypt_ = encrypt || wasEncrypted_;
  // The folder must take a new file: found out now, not after six steps.
  const std::string probe = qxfile::freeName(path, ".tmp");
  if (probe.empty()) return "no free temporary name beside " + path;
  const std::string why = qxfile::writeNew(probe, "", -1);
  if (!why.empty()) return "cannot write in the folder " + dir_ + " (" + why + "); choose a writable --out";
  std::remove(probe.c_str());
  return "";
}

bool ParamOutput::oldValue(int key, int32_t* v) const {
  if (!have_[key]) return false;
  *v = old_[key];
  return true;
}

std::string ParamOutput::merged(const int32_t values[6]) const {
  // Lines end as the file's lines do (CR LF as written on Windows by default).
  bool crlf = oldText_.find("\r\n") != std::string::npos;
  if (oldText_.empty() && qxfile::os::newFilesUseCrLf()) crlf = true;
  const std::string eol = crlf ? "\r\n" : "\n";
  bool done[6] = {false, false, false, false, false, false};
  std::string out;
  for (const std::string& line : oldBytes_) {
    const std::string key = intKeyOf(line);
    int k = -1;
    for (int i = 0; i < 6; ++i)
      if (!done[i] && key == kKeys[i]) k = i;
    if (k < 0) {
      out += line;
      continue;
    }
    // The first integer line of a key is the one the library takes.
    done[k] = true;
    const size_t end = line.find_first_of("\r\n");
    out += std::string(kKeys[k]) + "=" + std::to_string(values[k]) + (end == std::string::npos ? "" : line.substr(end));
  }
  if (!out.empty() && out.back() != '\n') out += eol;
  for (int i = 0; i < 6; ++i)
    if (!done[i]) out += std::string(kKeys[i]) + "=" + std::to_string(values[i]) + eol;
  return out;
}

std::string ParamOutput::commit(const int32_t values[6], std::string* backup) {
  std::string text = merged(values);
  std::string bytes = text;
  if (encrypt_) {
    const std::string why = qxparamio::encryptForReader(&text, &bytes);
    if (!why.empty()) return why;
  }
  // Read back with the library's parser before it replaces anything.
  const auto readsBack = [&](const std::string& tmp) -> std::string {
    qx::setDebugSink(note);
    lastNote();
    ParameterFile p;
    bool same = p.Load(tmp.c_str()) != 0;
    for (int i = 0; same && i < 6; ++i) {
      auto it = p.ints().find(kKeys[i]);
      same = it != p.ints().end() && it->second == values[i];
    }
    if (same) return "";
    const std::string n = lastNote();
    return "the new file does not read back with the six values" + (n.empty() ? "" : " (" + n + ")");
  };
  return qxfile::replace(path_, bytes, exists_ ? &oldRaw_ : nullptr, mode_, readsBack, backup);
}

}  // namespace qxcal
