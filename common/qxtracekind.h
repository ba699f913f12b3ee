// What the link made of a line received from the board, as the line trace
// writes it: in words for people ("reply to 02E0"), then a one-word token
// in brackets for the tools ("[reply]"). The tools read the token; the
// words are read back only from a trace written before the token was
// there. Both directions go through the table below, so a kind is named in
// this one place.
#pragma once

#include <cstddef>
#include <string_view>

namespace qxtrace {

enum class Kind {
  kReply,    // the awaited command's reply
  kFence,    // a fence's reply, or the line that settled the fence
  kFrame,    // a measurement frame
  kLate,     // an earlier command's late reply, or a copy: passed over
  kStray,    // reply-shaped, but no command waits for it
  kIgnored,  // a line the link has no use for
  kUnknown,  // read back: no kind this build knows
};

// What makes a reply stray, said the same in the trace's words and in the
// tools' sentences about such replies.
#define QXTRACE_STRAY_CLAUSE "that no command waits for"
inline constexpr char kStrayClause[] = QXTRACE_STRAY_CLAUSE;

struct KindText {
  Kind kind;
  const char* token;
  // The words, with at most one "%.*s": the command answered (reply,
  // fence) or the reply's two-character code (late, stray).
  const char* words;
};

inline constexpr KindText kKindTexts[] = {
    {Kind::kReply, "reply", "reply to %.*s"},
    {Kind::kFence, "fence", "fence %.*s"},
    {Kind::kFrame, "frame", "frame"},
    {Kind::kLate, "late", "late reply or copy (%.*s), passed over"},
    {Kind::kStray, "stray", "reply (%.*s) " QXTRACE_STRAY_CLAUSE},
    {Kind::kIgnored, "ignored", "ignored"},
};

inline const KindText* kindText(Kind k) {
  for (const KindText& t : kKindTexts)
    if (t.kind == k) return &t;
  return nullptr;
}

// "unknown" for a kind the table lacks.
inline const char* token(Kind k) {
  const KindText* t = kindText(k);
  return t ? t->token : "unknown";
}

inline Kind kindOfToken(std::string_view token) {
  for (const KindText& t : kKindTexts)
    if (token == t.token) return t.kind;
  return Kind::kUnknown;
}

// Whether the words are the kind's, with *subject set to what stands in
// for "%.*s" (empty for a kind without one).
inline bool wordsMatch(Kind k, std::string_view words, std::string_view* subject) {
  const KindText* t = kindText(k);
  if (!t) return false;
  const std::string_view format = t->words;
  const size_t at = format.find("%.*s");
  if (at == std::string_view::npos) {
    *subject = {};
    return words == format;
  }
  const std::string_view head = format.substr(0, at), tail = format.substr(at + 4);
  if (words.size() < head.size() + tail.size() || words.substr(0, head.size()) != head ||
      words.substr(words.size() - tail.size()) != tail)
    return false;
  *subject = words.substr(head.size(), words.size() - head.size() - tail.size());
  return true;
}

// The kind of a line from its words alone, for a trace without tokens.
inline Kind kindOfWords(std::string_view words, std::string_view* subject) {
  for (const KindText& t : kKindTexts)
    if (wordsMatch(t.kind, words, subject)) return t.kind;
  *subject = {};
  return Kind::kUnknown;
}

}  // namespace qxtrace
