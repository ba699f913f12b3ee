#include "tools/monitor/linetrace.h"

#include <cstdlib>

namespace qxmon {
namespace linetrace {

namespace {
// Takes the kind's token off the end of what (" [reply]"), and the subject
// from the words of that kind; without a token, both from the words.
void readKind(Line* l) {
  std::string_view subject;
  const size_t open = l->what.rfind("  [");
  if (open != std::string::npos && l->what.back() == ']') {
    l->kind = qxtrace::kindOfToken(std::string_view(l->what).substr(open + 3, l->what.size() - open - 4));
    l->what.erase(open);
    if (!qxtrace::wordsMatch(l->kind, l->what, &subject)) subject = {};
  } else if (l->what.empty()) {
    l->kind = qxtrace::Kind::kUnknown;
  } else {
    l->kind = qxtrace::kindOfWords(l->what, &subject);
  }
  l->subject = std::string(subject);
}
}  // namespace

// "%12lld TX 3032450D  \"02E\\r\"" and "%12lld RX <hex>  \"<text>\"  <what>  [<kind>]",
// or "%12lld -- <note>"; the header starts with '#'. A trace written before
// the kind was there has none: the kind is then read from the words.
bool parse(const std::string& s, Line* out) {
  size_t p = s.find_first_not_of(' ');
  if (p == std::string::npos || s[p] < '0' || s[p] > '9') return false;
  char* end = nullptr;
  const long long us = std::strtoll(s.c_str() + p, &end, 10);
  p = static_cast<size_t>(end - s.c_str());
  if (s.compare(p, 4, " -- ") == 0) {
    out->t = static_cast<double>(us) / 1e6;
    out->dir = '-';
    out->hex.clear();
    out->what.clear();
    out->kind = qxtrace::Kind::kUnknown;
    out->subject.clear();
    out->text = s.substr(p + 4);
    return true;
  }
  if (s.compare(p, 4, " TX ") != 0 && s.compare(p, 4, " RX ") != 0) return false;
  const char dir = s[p + 1];
  p += 4;
  const size_t gap = s.find("  \"", p);
  if (gap == std::string::npos) return false;
  std::string hex = s.substr(p, gap - p);
  // The text ends at the first quote that no backslash escapes.
  size_t q = gap + 3;
  for (; q < s.size() && s[q] != '"'; ++q)
    if (s[q] == '\\') ++q;
  if (q >= s.size()) return false;
  out->t = static_cast<double>(us) / 1e6;
  out->dir = dir;
  out->hex = std::move(hex);
  out->text = s.substr(gap + 3, q - gap - 3);
  out->what = s.compare(q + 1, 2, "  ") == 0 ? s.substr(q + 3) : std::string();
  readKind(out);
  return true;
}

void Splitter::feed(const char* bytes, size_t n) {
  pending_.append(bytes, n);
  std::vector<Line> lines;
  size_t from = 0;
  for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string s = pending_.substr(from, nl - from);
    // A trace written in text mode (Windows) ends its lines with CR LF.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (!s.empty() && s[0] == '#') {
      zero_ = now_();
      haveZero_ = true;
      continue;
    }
    Line l;
    if (!parse(s, &l)) continue;
    if (!haveZero_) {
      // No header seen: the trace's time 0 is taken as this line's arrival.
      zero_ = now_() - l.t;
      haveZero_ = true;
    }
    l.t += zero_;
    lines.push_back(std::move(l));
  }
  pending_.erase(0, from);
  // A line without its end for this long is no trace line; dropped.
  if (pending_.size() > 4096) pending_.clear();
  if (!lines.empty()) sink_(lines);
}

}  // namespace linetrace
}  // namespace qxmon
