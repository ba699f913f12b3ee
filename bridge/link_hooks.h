// The link's exchange and the steps of a send around its transmission,
// which the tests drive without a port.
#pragma once

#include <cstdint>

#include "bridge/link.h"
#include "common/qxos.h"

namespace qxlink {

// One command waiting for its reply.
struct Exchange {
  enum class Role { kCommand, kFence, kCheck };
  const char* command = nullptr;  // for the line trace
  const char* before = nullptr;   // a fence: the command it goes before
  Role role = Role::kCommand;
  char* dest = nullptr;  // receives the reply line, kLineSize bytes
  bool done = false;     // the reply is in dest (a fence: it did its work)
  bool closed = false;   // the link was closed meanwhile
  // The step keeper found the reply suspect: the board answers twice, and
  // this reply may be an earlier command's.
  bool suspect = false;
  bool inDoubt = false;  // the keeper holds the reply in doubt until its read ends
  uint64_t replySeq = 0;
  qx::Event wake;        // signalled when done or closed
};

// The steps of Send around the transmission, for tests: takes the link and
// makes ex the awaited exchange (false when another command waits), and
// ends the wait: true when the reply came; otherwise, with giveUp, the
// exchange is withdrawn and the link idle again.
bool takeLink(const char* command, Exchange* ex);
bool endWait(Exchange* ex, bool giveUp);

}  // namespace qxlink
