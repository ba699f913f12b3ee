/*
 * Reads the calibration file as the library would and explains in plain sentences what it found,
 * then converts raw counts with the values read. inspectParameterFile opens the file once to learn
 * whether it is encrypted, then loads it again for the keys. What the reader reports along the way
 * is collected in a locked list, which is emptied between steps so that each message is matched to
 * the step that caused it.
 */
#include "tools/monitor/paraminfo.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/qxos.h"
#include "params/textfile.h"
#include "params/paramfile.h"
#include "tools/common/param_text.h"
#include "tools/monitor/platform.h"

namespace qxmon {
namespace {

// The monitor's own copy of the reader reports here, not to the library's
// debugger output, so that its reports are not counted as the library's.
std::mutex g_notesLock;
std::vector<std::string> g_notes;
// Drops the bare heading that comes as a text of its own, and line ends, so that each entry can be
// put inside a sentence.
void note(const char* text) {
  std::lock_guard<std::mutex> g(g_notesLock);
  if (std::strcmp(text, "QX Error Report : ") == 0) return;
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  g_notes.push_back(t);
}
// Hands over the list and leaves it empty, so the next call returns only what was reported since.
std::vector<std::string> takeNotes() {
  std::lock_guard<std::mutex> g(g_notesLock);
  std::vector<std::string> n;
  n.swap(g_notes);
  return n;
}

// The 32-bit float nearest to 9.80665, as the library uses it.
constexpr double kGravity = 5141509.0 / 524288.0;
// Order matters: the first three fill offset and the last three fill sensitivity, by index.
const char* const kKeys[6] = {"AO.x", "AO.y", "AO.z", "AS.x", "AS.y", "AS.z"};

}  // namespace

std::vector<std::string> inspectParameterFile(Calibration* cal) {
  // Set before the reader is used, so that a failed Open leaves its reason in the notes.
  qx::setDebugSink(note);
  // The name the library opens, relative to the current folder.
  const char* const kName = ".\\QX5120Prms.ini";
  const std::string full = platform::fullPath(kName);
  const std::string head = "parameter file " + full + ": ";
  std::vector<std::string> out;

  std::FILE* f = std::fopen(full.c_str(), "rb");
  // Up to 512 bytes from the start of the file, kept for the search for a text clue further down.
  std::string first;
  if (f) {
    char b[512];
    const size_t n = std::fread(b, 1, sizeof b, f);
    first.assign(b, n);
    std::fclose(f);
  }
  TextFileReader reader(ParameterPassPhrase());
  if (!reader.Open(kName)) {
    const std::vector<std::string> why = takeNotes();
    const std::string what = why.empty() ? "cannot be read" : why.back();
    // The plain fopen above tells a file that could not be opened from one the reader refused.
    // Both cases return without touching *cal.
    if (!f)
      out.push_back(head + "not found, so every m/s^2 value reads 0.000 (the library reads QX5120Prms.ini in the "
                    "folder it is started in: start the monitor in the board's folder, or copy the file here)");
    else
      out.push_back(head + "cannot be read (" + what + "), so every m/s^2 value reads 0.000");
    return out;
  }
  const bool encrypted = reader.encrypted();
  reader.Close();
  // Throws away what Open and Close reported, so that readNotes holds only what Load says.
  takeNotes();

  ParameterFile params;
  params.Load(kName);
  const std::vector<std::string> readNotes = takeNotes();
  std::string kind = encrypted ? "encrypted" : "plain text";
  const qxparamtext::Clue clue = encrypted ? qxparamtext::findTextClue(first) : qxparamtext::Clue();
  if (clue.found) out.push_back(head + "read as encrypted: " + qxparamtext::explain(clue));
  // Left out when a clue was found, since the sentence about the clue already explains the
  // failure.
  if (encrypted && !readNotes.empty() && !clue.found)
    out.push_back(head + "encrypted, and it does not decrypt with the pass phrase in use (QX_PARAM_PASSPHRASE, or "
                  "the default): " + readNotes.back());

  std::string missing;
  bool have[6];
  for (int i = 0; i < 6; ++i) {
    auto it = params.ints().find(kKeys[i]);
    have[i] = it != params.ints().end();
    // A missing key is stored as 0, the same as a key that is really 0; only the missing text
    // tells the two apart.
    const int32_t v = have[i] ? it->second : 0;
    if (i < 3) cal->offset[i] = v;
    else cal->sensitivity[i - 3] = v;
    if (!have[i]) missing += std::string(missing.empty() ? "" : ", ") + kKeys[i];
  }
  char values[160];
  std::snprintf(values, sizeof values, "offsets %d %d %d, sensitivities %d %d %d", cal->offset[0], cal->offset[1],
                cal->offset[2], cal->sensitivity[0], cal->sensitivity[1], cal->sensitivity[2]);
  const bool zeroSens = cal->sensitivity[0] == 0 || cal->sensitivity[1] == 0 || cal->sensitivity[2] == 0;
  if (missing.empty()) {
    out.push_back(head + kind + ", all six calibration keys present (" + values + ")" +
                  (zeroSens ? "; a sensitivity of 0 makes every m/s^2 value 0.000" : ""));
  } else {
    out.push_back(head + kind + ", missing " + missing + " (a missing key counts as 0" +
                  (zeroSens ? ", and a sensitivity of 0 makes every m/s^2 value 0.000" : "") + "; " + values + ")");
  }
  return out;
}

AccelerationDataF toMs2(const Calibration& cal, const AccelerationData& counts) {
  AccelerationDataF r = {0.0f, 0.0f, 0.0f};
  // One zero sensitivity makes all three axes 0, which also keeps the division below from dividing
  // by zero.
  if (cal.sensitivity[0] == 0 || cal.sensitivity[1] == 0 || cal.sensitivity[2] == 0) return r;
  const int32_t c[3] = {counts.x, counts.y, counts.z};
  float* out[3] = {&r.x, &r.y, &r.z};
  // Unsigned subtraction wraps where a signed one could overflow. With 1100 counts, offset 100 and
  // sensitivity 1000, d is 1000 and the result is 1000 * 9.80665 / 1000, about 9.807.
  for (int i = 0; i < 3; ++i) {
    // The library's arithmetic: a 32-bit difference, then double precision.
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(c[i]) - static_cast<uint32_t>(cal.offset[i]));
    *out[i] = static_cast<float>(static_cast<double>(d) * kGravity / static_cast<double>(cal.sensitivity[i]));
  }
  return r;
}

}  // namespace qxmon
