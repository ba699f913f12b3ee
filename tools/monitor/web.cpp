#include "tools/monitor/web.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/regmap.h"
#include "tools/monitor/options.h"

namespace qxmon {
namespace web {

// setCounters() drops a set that equals the last one, so a field not compared here could change
// without the pages being told. The clock field now is compared too, so a set that differs only in
// its time is still sent.
bool Counters::operator==(const Counters& o) const {
  return started == o.started && completed == o.completed && lost == o.lost && late == o.late &&
         unasked == o.unasked && polls == o.polls && pollsFailed == o.pollsFailed && reconnects == o.reconnects &&
         reports == o.reports && replies == o.replies && replyMedianMs == o.replyMedianMs &&
         replyWorstMs == o.replyWorstMs && replyLastMs == o.replyLastMs && linkUp == o.linkUp && link == o.link &&
         now == o.now && lastDataT == o.lastDataT;
}

namespace {
// Both ends are inclusive: 0x10 and 0x1F give "10-1F".
std::string span(uint8_t first, uint8_t last) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X-%02X", first, last);
  return b;
}
}  // namespace

// Returns an empty string when the transfer is allowed, otherwise the message for the page.
// transfer() asks it before anything is queued, and registersJson() asks it which registers to
// offer, so the page's choice and the server's rule cannot drift apart.
std::string checkTransfer(const Transfer& t) {
  char a[8];
  std::snprintf(a, sizeof a, "%02X", t.address);
  const uint8_t x = t.address;
  const qxreg::Ring* ring = qxreg::ringOf(x);
  if (t.write) {
    if (!ring || !ring->writable) {
      std::string w;
      // The list is built from the register map, so the message follows the map when a writable
      // range changes.
      for (const qxreg::Ring& r : qxreg::kRings)
        if (r.writable) w += (w.empty() ? "" : ", ") + span(r.first, r.last);
      return std::string("write ") + a + ": only registers " + w + " can be written";
    }
    if (t.bytes.empty() || t.bytes.size() > 16) return std::string("write ") + a + ": 1 to 16 bytes";
    return "";
  }
  if (t.count < 1 || t.count > 16) return std::string("read ") + a + ": 1 to 16 bytes";
  const std::string data = span(qxreg::kDataFirst, qxreg::kDataLast);
  // This stands before the test for a known ring, so a data address gets this reason even if the
  // map lists it as a ring.
  if (x >= qxreg::kDataFirst && x <= qxreg::kDataLast)
    return std::string("read ") + a + ": " + data +
           " are read by the monitor with each frame (a read here would take the frame's data from the "
           "recording); their values are in the data trace";
  char status[4];
  std::snprintf(status, sizeof status, "%02X", qxreg::kStatus);
  if (x == qxreg::kStatus && t.count > 1)
    return std::string("read ") + status + ": one byte only (the bytes after it are " + data +
           ", which the monitor reads with each frame)";
  // What is left is a read of 1 to 16 bytes that starts outside the data registers; it is allowed
  // if the map knows the address.
  if (ring) return "";
  std::string r;
  for (const qxreg::Ring& g : qxreg::kRings) {
    // The ring that starts at the status register is joined with a comma and shown as one address,
    // since longer reads from there are refused; a later ring is joined with "and". Three rings
    // with status in the middle read as "first, status and last".
    r += r.empty() ? "" : g.first == qxreg::kStatus ? ", " : " and ";
    r += g.first == qxreg::kStatus ? std::string(status) : span(g.first, g.last);
  }
  return std::string("read ") + a + ": no register there; readable are " + r;
}

// The address moves on by qxreg::next() instead of by adding one, so the list follows the map's
// own order of registers. A length of 0 gives an empty list.
std::vector<uint8_t> transferAddresses(uint8_t a, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i, a = qxreg::next(a)) out.push_back(a);
  return out;
}

}  // namespace web
}  // namespace qxmon

#ifndef QX_WEB_SERVER

namespace qxmon {
namespace web {

bool available(std::string* why) {
  *why = "this qxmon was built without its live view (--web): building it needs libcpp-httplib-dev, "
         "nlohmann-json3-dev and npm";
  return false;
}

struct View::Impl {};
View::View() = default;
View::~View() = default;
bool View::start(const Listen&, std::function<void()>, std::string*, std::string* why) { return available(why); }
void View::setSetup(const Setup&) {}
void View::stop() {}
void View::addRow(const Row&) {}
void View::addReport(double, const std::string&) {}
void View::addDiagnosis(double, const std::string&) {}
void View::addLines(const std::vector<linetrace::Line>&) {}
void View::setCounters(const Counters&) {}
void View::serve(const std::function<void(Transfer&)>&) {}
void View::refuse(const std::string&) {}

}  // namespace web
}  // namespace qxmon

#else

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/monitor/platform.h"
#include "tools/monitor/web_assets.h"

namespace qxmon {
namespace web {

using json = nlohmann::json;

bool available(std::string*) { return true; }

namespace {

// 128 bits from the system's random source, as 32 hex digits.
bool makeToken(std::string* token, std::string* why) {
  unsigned char b[16];
  if (!platform::randomBytes(b, sizeof b, why)) {
    *why = "cannot make the live view's token: " + *why;
    return false;
  }
  char hex[sizeof b * 2 + 1];
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator falls on hex[32], the end of the 33-byte array.
  for (size_t i = 0; i < sizeof b; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
  *token = hex;
  return true;
}

// Compared in time that does not depend on where the strings differ.
bool sameToken(const std::string& given, const std::string& token) {
  // Sizes must match before the loop may index both strings. The token's length is fixed at 32
  // digits, so an early return here tells nothing about its content.
  if (given.size() != token.size()) return false;
  unsigned char d = 0;
  // The differing bits of every pair are gathered in d, so the loop runs to its end even after a
  // mismatch.
  for (size_t i = 0; i < token.size(); ++i)
    d |= static_cast<unsigned char>(given[i] ^ token[i]);
  return d == 0;
}

// Compares the text and not the pointers. Every kind not named here, "lost" among them, gives "l".
const char* kindCode(const char* kind) {
  if (!std::strcmp(kind, "frame")) return "f";
  if (!std::strcmp(kind, "unasked")) return "u";
  if (!std::strcmp(kind, "poll")) return "p";
  return "l";
}

// One row for the page: [seq, t, kind, status, d1..d4, ax, ay, az, ax_ms2,
// ay_ms2, az_ms2, reply_ms]; absent values are null.
json rowJson(uint64_t seq, const Row& r) {
  // The sequence number must stay the first element: stream() reads it back from the last row of a
  // batch to move its cursor.
  json a = json::array({seq, r.t, kindCode(r.kind)});
  for (int i = 0; i < 5; ++i) a.push_back(r.hasData ? json(r.regs[i]) : json(nullptr));
  for (int i = 0; i < 3; ++i) a.push_back(r.hasAccel ? json(r.counts[i]) : json(nullptr));
  for (int i = 0; i < 3; ++i) a.push_back(r.hasAccel ? json(r.ms2[i]) : json(nullptr));
  a.push_back(r.replyMs >= 0 ? json(r.replyMs) : json(nullptr));
  return a;
}

// The counters, with the wall-clock time (ms since 1970) at which they were
// taken, so that the page can put the time of day beside the monitor's time;
// ended once the monitor has stopped.
json countersJson(const Counters& c, int64_t wallMs, bool ended) {
  return json{{"started", c.started},
              {"completed", c.completed},
              {"lost", c.lost},
              {"late", c.late},
              {"unasked", c.unasked},
              {"polls", c.polls},
              {"pollsFailed", c.pollsFailed},
              {"reconnects", c.reconnects},
              {"reports", c.reports},
              {"replies", c.replies},
              {"replyMedianMs", c.replyMedianMs},
              {"replyWorstMs", c.replyWorstMs},
              {"replyLastMs", c.replyLastMs < 0 ? json(nullptr) : json(c.replyLastMs)},
              {"linkUp", c.linkUp},
              {"link", c.link},
              {"now", c.now},
              {"lastDataT", c.lastDataT},
              {"wallMs", wallMs},
              {"ended", ended}};
}

std::string hex2(uint8_t b) {
  char s[4];
  std::snprintf(s, sizeof s, "%02X", b);
  return s;
}

// The sequence number comes from a counter that only rises, and a stream sends the entries whose
// number is above its cursor. Trace lines work the same way.
struct Report {
  uint64_t seq;
  double t;
  std::string text;
};

struct TraceLine {
  uint64_t seq;
  linetrace::Line line;
};

// [seq, t, dir, hex, text, what, kind]: dir is "TX", "RX" or "--"; what is
// the library's words for a received line, kind its token ("" for the rest).
json lineJson(const TraceLine& l) {
  const char* dir = l.line.dir == 'T' ? "TX" : l.line.dir == 'R' ? "RX" : "--";
  const char* kind = l.line.dir == 'R' ? qxtrace::token(l.line.kind) : "";
  return json::array({l.seq, l.line.t, dir, l.line.hex, l.line.text, l.line.what, kind});
}

// The registers the page offers, from the register map and the rule above:
// [{"addr":"62","write":false}, ...].
json registersJson() {
  json out = json::array();
  for (const qxreg::Ring& r : qxreg::kRings)
    for (unsigned a = r.first; a <= r.last; ++a) {
      // Two trial transfers are put to checkTransfer() for each address and neither is carried
      // out. The write needs one byte, because an empty one would be refused for its length; the
      // byte's value plays no part.
      Transfer rd;
      rd.address = static_cast<uint8_t>(a);
      Transfer wr = rd;
      wr.write = true;
      wr.bytes = {0};
      const bool canRead = checkTransfer(rd).empty(), canWrite = checkTransfer(wr).empty();
      // An address that can be neither read nor written is left out of the list.
      if (canRead || canWrite) out.push_back(json{{"addr", hex2(rd.address)}, {"read", canRead}, {"write", canWrite}});
    }
  return out;
}

int64_t wallMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One waiting transfer, shared between the HTTP thread that asked and the queue or serve(). Shared
// ownership keeps it alive when either side lets go first; its fields are read and changed under
// the view's lock.
struct Queued {
  Transfer t;
  bool done = false;
  bool abandoned = false;  // the page gave up waiting
};


}  // namespace

struct View::Impl {
  httplib::Server server;
  std::thread thread;
  std::string token;
  std::function<void()> wake;

  std::mutex lock;  // everything below
  std::condition_variable changed;
  bool stopping = false;
  Setup setup;
  std::deque<std::pair<uint64_t, Row>> rows;  // at most kRowCap
  uint64_t nextRow = 1;
  std::deque<Report> reports;  // at most kReportCap
  uint64_t nextReport = 1;
  std::deque<Report> diagnoses;  // at most kDiagnosisCap
  uint64_t nextDiagnosis = 1;
  std::deque<TraceLine> lines;  // at most kLineCap
  uint64_t nextLine = 1;
  Counters counters;
  int64_t countersWallMs = 0;
  bool ended = false;  // the monitor has stopped: said with the last counters
  uint64_t countersVersion = 1;
  std::deque<std::shared_ptr<Queued>> queue;  // at most kQueueCap
  // Separate from changed, so that a finished transfer does not wake every stream.
  std::condition_variable answered;
  // Counted up in stream() and down when the library releases the stream; stop() waits for it to
  // reach 0.
  int streams = 0;

  void routes();
  void stream(const httplib::Request& req, httplib::Response& res);
  void transfer(const httplib::Request& req, httplib::Response& res);
  void download(httplib::Response& res);
};

View::View() : impl_(new Impl) {}
// The server thread must be joined before Impl goes away: it uses the object by reference, and
// destroying a joinable std::thread ends the process.
View::~View() { stop(); }

// The token and the routes are ready before the port is bound, so no request can meet a half-built
// server. Binding is done on the calling thread, which lets a port that cannot be had come back as
// an error in why.
bool View::start(const Listen& l, std::function<void()> wake, std::string* url, std::string* why) {
  Impl& m = *impl_;
  if (!makeToken(&m.token, why)) return false;
  m.wake = std::move(wake);
  m.routes();
  // A pool of its own size: each live page holds one thread for its stream.
  m.server.new_task_queue = [] { return new httplib::ThreadPool(kStreamCap + 8); };
  // A kept-alive connection holds a pool thread while it idles, so it is let go after 2 seconds.
  m.server.set_keep_alive_timeout(2);
  // Not the library's default, with which a second monitor could bind the
  // same port and share or take its requests.
  m.server.set_socket_options([](socket_t sock) { platform::exclusiveAddress(static_cast<uintptr_t>(sock)); });
  // The addresses found are not used. The lookup is there so that a host name that cannot be
  // resolved gets its own message, apart from a port that cannot be bound.
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (const int e = getaddrinfo(l.host.c_str(), nullptr, &hints, &found)) {
    *why = "--web: cannot listen on " + l.host + ": " + gai_strerror(e);
    return false;
  }
  freeaddrinfo(found);
  int port = l.port;
  // The two ways of binding report failure differently, so both are brought to port 0, which the
  // check below takes as failure.
  if (port == 0) {
    port = m.server.bind_to_any_port(l.host);
    if (port < 0) port = 0;
  } else if (!m.server.bind_to_port(l.host, port)) {
    port = 0;
  }
  if (port == 0) {
    *why = "--web: cannot listen on " + l.host + (l.port ? ":" + std::to_string(l.port) : std::string(" (any port)")) +
           " (" + platform::socketError() + "): choose another port, or 0 for any free one";
    return false;
  }
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  // A browser cannot open the any-address (0.0.0.0, ::): the URL names the
  // loopback of the same family, which it also listens on.
  const std::string host = isWildcard(l.host) ? (l.host.find(':') != std::string::npos ? "::1" : "127.0.0.1") : l.host;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 with port
  // 8080 becomes [::1]:8080.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  *url = "http://" + shown + ":" + std::to_string(port) + "/?token=" + m.token;
  return true;
}

// No stream is woken by this. The set-up goes out with a page's hello, so a page that is already
// connected keeps the one it was sent.
void View::setSetup(const Setup& s) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->setup = s;
}

// The order matters: the flag first, then the waiting transfers, then the streams, and the server
// last. Stopping the server before the streams have ended would cut them off before their goodbye.
void View::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    // Makes a repeated call harmless, such as the destructor's after an explicit stop.
    if (m.stopping && !m.thread.joinable()) return;
    m.stopping = true;
    // Said with the last counters, whose clock stays that of their taking.
    m.ended = true;
    ++m.countersVersion;
  }
  m.changed.notify_all();
  // Comes after the flag is set, because from then on transfer() queues nothing more. The other
  // way round, a request could slip in behind the clearing and wait out its full 60 seconds.
  // refuse() takes the lock itself, so it is called with the lock released.
  refuse("the monitor is stopping");
  if (m.thread.joinable()) {
    // The streams see the stop and say goodbye (within a second); the
    // server then ends.
    {
      std::unique_lock<std::mutex> g(m.lock);
      m.changed.wait_for(g, std::chrono::seconds(1), [&m] { return m.streams == 0; });
    }
    m.server.stop();
    m.thread.join();
  }
}

void View::addRow(const Row& r) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    // Numbers go on rising while old rows are dropped, which is how a stream can tell how many
    // rows a slow page has missed.
    m.rows.emplace_back(m.nextRow++, r);
    if (m.rows.size() > kRowCap) m.rows.pop_front();
  }
  m.changed.notify_all();
}

void View::addReport(double t, const std::string& text) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.reports.push_back(Report{m.nextReport++, t, text});
    if (m.reports.size() > kReportCap) m.reports.pop_front();
  }
  m.changed.notify_all();
}

void View::addDiagnosis(double t, const std::string& text) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.diagnoses.push_back(Report{m.nextDiagnosis++, t, text});
    if (m.diagnoses.size() > kDiagnosisCap) m.diagnoses.pop_front();
  }
  m.changed.notify_all();
}

void View::addLines(const std::vector<linetrace::Line>& lines) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    // The whole batch goes in under one lock and with one wake-up, and the cap is applied after
    // each line, so a large batch cannot swell the queue.
    for (const linetrace::Line& l : lines) {
      m.lines.push_back(TraceLine{m.nextLine++, l});
      if (m.lines.size() > kLineCap) m.lines.pop_front();
    }
  }
  m.changed.notify_all();
}

void View::setCounters(const Counters& c) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    // Unchanged counters keep their old wall-clock time and wake no stream.
    if (c == m.counters) return;
    m.counters = c;
    // Taken in the same locked step as the counters, so that the monitor's clock and the time of
    // day sent to the page belong together.
    m.countersWallMs = wallMsNow();
    ++m.countersVersion;
  }
  m.changed.notify_all();
}

// Carries out the waiting transfers one after another on the calling thread and returns as soon as
// the queue is empty; it does not wait for new ones. The wake function given to start() tells the
// monitor that there is something to serve.
void View::serve(const std::function<void(Transfer&)>& run) {
  Impl& m = *impl_;
  for (;;) {
    std::shared_ptr<Queued> q;
    {
      std::lock_guard<std::mutex> g(m.lock);
      while (!m.queue.empty() && m.queue.front()->abandoned) m.queue.pop_front();
      if (m.queue.empty()) return;
      // Once taken from the queue, the transfer is out of refuse()'s reach, so its real outcome is
      // what the page gets.
      q = m.queue.front();
      m.queue.pop_front();
    }
    // The transfer is carried out outside the lock: it may wait for the
    // board, and the streams go on meanwhile.
    Transfer t;
    {
      std::lock_guard<std::mutex> g(m.lock);
      t = q->t;
    }
    run(t);
    {
      std::lock_guard<std::mutex> g(m.lock);
      // The result and the done flag are set under one lock, so the waiting request cannot see the
      // flag with half a result. If the page has given up meanwhile, the result is simply not
      // read.
      q->t = t;
      q->done = true;
    }
    // Several requests may wait on this one condition, each for its own entry, so all are woken
    // and each checks its own flag.
    m.answered.notify_all();
  }
}

void View::refuse(const std::string& why) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.lock);
    for (auto& q : m.queue) {
      q->t.ok = false;
      q->t.error = why;
      q->done = true;
    }
    // The waiting requests hold their own pointers to the entries, so emptying the queue does not
    // take the answers from them.
    m.queue.clear();
  }
  m.answered.notify_all();
}

void View::Impl::routes() {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    // Browsers ask for it by themselves, without the token: nothing to give.
    if (req.path == "/favicon.ico") {
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (sameToken(req.get_param_value("token"), token)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("403 forbidden: this address needs the token that qxmon printed with its URL\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  for (const WebAsset& a : kWebAssets) {
    const WebAsset* asset = &a;
    server.Get(a.path, [this, asset](const httplib::Request&, httplib::Response& res) {
      std::string body(reinterpret_cast<const char*>(asset->data), asset->size);
      // The page carries the token into every request it makes.
      for (size_t p; (p = body.find("@TOKEN@")) != std::string::npos;) body.replace(p, 7, token);
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                     "frame-ancestors 'none'");
      res.set_content(body, asset->type);
    });
  }
  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { stream(req, res); });
  server.Post("/register", [this](const httplib::Request& req, httplib::Response& res) { transfer(req, res); });
  server.Get("/recording.csv", [this](const httplib::Request&, httplib::Response& res) { download(res); });
}

// The live stream: a hello with the set-up, then rows, reports and counters
// as they come, in batches at most 20 times a second. A page that fell
// behind the kept rows is told how many it missed.
void View::Impl::stream(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (streams >= kStreamCap || stopping) {
      res.status = 503;
      res.set_content(stopping ? "the monitor is stopping\n"
                               : "too many live pages are open (at most " + std::to_string(kStreamCap) + ")\n",
                      "text/plain");
      return;
    }
    ++streams;
  }
  // A stream that reconnects goes on after the last row it had.
  uint64_t after = 0;
  bool resumed = false;
  if (req.has_header("Last-Event-ID")) {
    after = std::strtoull(req.get_header_value("Last-Event-ID").c_str(), nullptr, 10);
    resumed = true;
  }
  struct Cursor {
    uint64_t row, report, diagnosis, line, counters;
    bool hello;
  };
  auto cur = std::make_shared<Cursor>(Cursor{after, 0, 0, 0, 0, false});
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cur, resumed](size_t, httplib::DataSink& sink) {
        std::string out;
        bool bye = false;
        {
          std::unique_lock<std::mutex> g(lock);
          auto pending = [&] {
            return stopping || !cur->hello || (!rows.empty() && rows.back().first > cur->row) ||
                   (!reports.empty() && reports.back().seq > cur->report) ||
                   (!diagnoses.empty() && diagnoses.back().seq > cur->diagnosis) ||
                   (!lines.empty() && lines.back().seq > cur->line) || countersVersion != cur->counters;
          };
          changed.wait_for(g, std::chrono::seconds(1), pending);
          if (!cur->hello) {
            cur->hello = true;
            const Setup& s = setup;
            json h{{"port", s.port},
                   {"library", s.library},
                   {"rateMs", s.rateMs},
                   {"pollMs", s.pollMs},
                   {"offset", {s.offset[0], s.offset[1], s.offset[2]}},
                   {"sensitivity", {s.sensitivity[0], s.sensitivity[1], s.sensitivity[2]}},
                   {"paramLines", s.paramLines},
                   {"csvFile", s.csvFile},
                   {"rowCap", kRowCap},
                   {"reportCap", kReportCap},
                   {"lineCap", kLineCap},
                   {"registers", registersJson()},
                   {"resumed", resumed}};
            out += "event: hello\ndata: " + h.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
            // The counters first, so that the page knows the monitor's clock
            // before the lines and reports it stamps with it.
            cur->counters = countersVersion;
            out += "event: counters\ndata: " +
                   countersJson(counters, countersWallMs, ended).dump(-1, ' ', false, json::error_handler_t::replace) +
                   "\n\n";
          }
          if (!rows.empty()) {
            const uint64_t oldest = rows.front().first;
            if (cur->row + 1 < oldest) {
              if (cur->row > 0)
                out += "event: gap\ndata: " + std::to_string(oldest - cur->row - 1) + "\n\n";
              cur->row = oldest - 1;
            }
            json batch = json::array();
            for (size_t i = static_cast<size_t>(cur->row + 1 - oldest); i < rows.size() && batch.size() < 5000; ++i)
              batch.push_back(rowJson(rows[i].first, rows[i].second));
            if (!batch.empty()) {
              cur->row = batch.back()[0].get<uint64_t>();
              out += "id: " + std::to_string(cur->row) + "\nevent: rows\ndata: " + batch.dump() + "\n\n";
            }
          }
          json reps = json::array();
          for (const Report& r : reports)
            if (r.seq > cur->report) {
              reps.push_back(json::array({r.seq, r.t, r.text}));
              cur->report = r.seq;
            }
          if (!reps.empty())
            out += "event: reports\ndata: " + reps.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
          json ds = json::array();
          for (const Report& d : diagnoses)
            if (d.seq > cur->diagnosis) {
              ds.push_back(json::array({d.seq, d.t, d.text}));
              cur->diagnosis = d.seq;
            }
          if (!ds.empty())
            out += "event: diagnoses\ndata: " + ds.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
          json ls = json::array();
          for (const TraceLine& l : lines)
            if (l.seq > cur->line) {
              ls.push_back(lineJson(l));
              cur->line = l.seq;
            }
          if (!ls.empty())
            out += "event: lines\ndata: " + ls.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
          if (countersVersion != cur->counters) {
            cur->counters = countersVersion;
            out += "event: counters\ndata: " +
                   countersJson(counters, countersWallMs, ended).dump(-1, ' ', false, json::error_handler_t::replace) +
                   "\n\n";
          }
          bye = stopping;
        }
        if (bye) out += "event: bye\ndata: the monitor stopped\n\n";
        // A comment when there was nothing: a page that went away is noticed.
        if (out.empty()) out = ": idle\n\n";
        if (!sink.write(out.data(), out.size())) return false;
        if (bye) {
          sink.done();
          return true;
        }
        // At most 20 batches a second; a stop cuts the pause short.
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::milliseconds(50), [this] { return stopping; });
        return true;
      },
      [this](bool) {
        {
          std::lock_guard<std::mutex> g(lock);
          --streams;
        }
        changed.notify_all();
      });
}

// POST /register?op=read&addr=E1&count=1 or op=write&addr=E1&bytes=5A,01.
// The outcome is JSON: {"ok":true,"data":["5A"]} or {"ok":false,"error":...}.
void View::Impl::transfer(const httplib::Request& req, httplib::Response& res) {
  auto fail = [&](int status, const std::string& why) {
    res.status = status;
    res.set_content(json{{"ok", false}, {"error", why}}.dump(), "application/json");
  };
  Transfer t;
  const std::string op = req.get_param_value("op");
  if (op != "read" && op != "write") return fail(400, "op is read or write");
  t.write = op == "write";
  if (!parseHexByte(req.get_param_value("addr"), &t.address)) return fail(400, "addr is a hex byte (E1)");
  if (t.write) {
    const std::string b = req.get_param_value("bytes");
    for (size_t p = 0; p <= b.size();) {
      const size_t comma = std::min(b.find(',', p), b.size());
      uint8_t v;
      if (!parseHexByte(b.substr(p, comma - p), &v)) return fail(400, "bytes are hex bytes separated by commas (5A,01)");
      t.bytes.push_back(v);
      if (t.bytes.size() > 16) break;
      p = comma + 1;
    }
  } else {
    long n = 1;
    if (req.has_param("count") && !parseNumber(req.get_param_value("count"), 1, 256, &n))
      return fail(400, "count is a number from 1 to 16");
    t.count = static_cast<uint16_t>(n);
  }
  const std::string bad = checkTransfer(t);
  if (!bad.empty()) return fail(400, bad);

  auto q = std::make_shared<Queued>();
  q->t = t;
  {
    std::lock_guard<std::mutex> g(lock);
    if (stopping) return fail(503, "the monitor is stopping");
    if (queue.size() >= kQueueCap) return fail(503, "too many register transfers are waiting; try again");
    queue.push_back(q);
  }
  if (wake) wake();
  // 16 bytes from the board take at most 16 s; a monitor that has not
  // answered in 60 s is stuck somewhere, and the page is told so.
  std::unique_lock<std::mutex> g(lock);
  if (!answered.wait_for(g, std::chrono::seconds(60), [&] { return q->done; })) {
    q->abandoned = true;
    g.unlock();
    return fail(504, "the monitor did not carry out the transfer within 60 s");
  }
  json out{{"ok", q->t.ok}, {"op", op}, {"addr", hex2(q->t.address)}};
  // The register of each byte, so that the page updates (or marks failed)
  // every cell the transfer touched.
  json addrs = json::array();
  for (uint8_t a : transferAddresses(t.address, t.write ? t.bytes.size() : t.count)) addrs.push_back(hex2(a));
  out["addrs"] = addrs;
  if (q->t.ok) {
    json d = json::array();
    if (t.write)
      for (uint8_t b : q->t.bytes) d.push_back(hex2(b));
    else
      for (uint8_t b : q->t.data) d.push_back(hex2(b));
    out["data"] = d;
    if (!q->t.note.empty()) out["note"] = q->t.note;
  } else {
    out["error"] = q->t.error;
  }
  res.set_content(out.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The recording: the file being written (all of it, up to its last whole
// row), or without one the rows kept here.
void View::Impl::download(httplib::Response& res) {
  // The name is copied so that the slow work on the file runs without the lock.
  std::string file;
  {
    std::lock_guard<std::mutex> g(lock);
    file = setup.csvFile;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"qxmon-recording.csv\"");
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      res.status = 500;
      res.set_content("cannot read the recording " + file + ": " + std::strerror(errno) + "\n", "text/plain");
      return;
    }
    // The size is fixed at the time of the request; without that limit the download could run on
    // after a file that keeps growing.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // The provider runs after this method has returned and must be copyable, so the stream and the
    // bytes left are shared.
    auto f = std::make_shared<std::ifstream>(std::move(in));
    auto left = std::make_shared<std::streamoff>(size);
    f->seekg(0);
    // Streamed in pieces up to the size it had when asked for; the last,
    // possibly half-written row is cut off.
    res.set_chunked_content_provider("text/csv", [f, left](size_t, httplib::DataSink& sink) {
      char buf[65536];
      const std::streamsize want = static_cast<std::streamsize>(std::min<std::streamoff>(*left, sizeof buf));
      if (want > 0) f->read(buf, want);
      std::streamsize n = want > 0 ? f->gcount() : 0;
      *left -= n;
      // In the last piece everything after the final line feed is dropped: "1,2\n3," goes out as
      // "1,2\n". A read that yields nothing ends the download too, even if the file has become
      // shorter than measured.
      if (*left <= 0 || n == 0) {
        while (n > 0 && buf[n - 1] != '\n') --n;
        if (n > 0 && !sink.write(buf, static_cast<size_t>(n))) return false;
        sink.done();
        return true;
      }
      // Earlier pieces may end in the middle of a row; the next piece carries on from there.
      return sink.write(buf, static_cast<size_t>(n));
    });
    return;
  }
  std::string body = Recorder::header();
  {
    std::lock_guard<std::mutex> g(lock);
    // An estimate of 96 bytes a row, which saves most of the regrowing; longer rows still fit.
    body.reserve(body.size() + rows.size() * 96);
    for (const auto& r : rows) body += Recorder::format(r.second);
  }
  res.set_content(body, "text/csv");
}

}  // namespace web
}  // namespace qxmon

#endif
