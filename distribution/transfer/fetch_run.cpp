// The multi loop: a fixed pool of easy handles, a queue of transfers ready
// to start, a timetable of retries waiting out their backoff, the origin
// each attempt goes to, the decision taken on every finished attempt, and
// the bodies being finished by their sinks on a thread of their own
// (body_checks.hpp).
#include "transfer/fetch_run.hpp"
#include "transfer/curl_basics.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "transfer/attempt.hpp"
#include "transfer/body_checks.hpp"
#include "transfer/retry_policy.hpp"

namespace mirrowpine_manifest::tool::transfer {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr milliseconds kProgressInterval{100};
constexpr milliseconds kGateInterval{5};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* opaque) {
  const std::size_t length = size * count;
  auto* attempt = static_cast<Attempt*>(opaque);
  // Held back, libcurl hands the same piece over again once resumed.
  if (attempt->gate != nullptr && !attempt->gate->admit(length)) {
    attempt->held_back = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::span piece(reinterpret_cast<const std::uint8_t*>(data), length);
  return attempt->take(piece) ? length : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* attempt) {
  const std::size_t length = size * count;
  return static_cast<Attempt*>(attempt)->take_header(std::string_view(data, length)) ? length : 0;
}

// The validators of a response that tell its body from any other: a
// Last-Modified (and an ETag beside it, which servers often derive from
// the same time) only when it is two seconds or more before the answer's
// Date, since a file changed twice within a second keeps its time; an
// ETag without a Last-Modified (a digest, as content stores give) as it is;
// weak ETags never.
void take_validators(const ResponseHeaders& headers, Conditional& conditional) {
  const auto modified = parse_http_date(headers.last_modified);
  const auto date = parse_http_date(headers.date);
  const bool settled = modified && date && *date - *modified >= std::chrono::seconds(2);
  const bool strong_etag = !headers.etag.empty() && !headers.etag.starts_with("W/");
  conditional.last_modified = settled ? headers.last_modified : std::string();
  conditional.etag =
      strong_etag && (settled || headers.last_modified.empty()) ? headers.etag : std::string();
}

// Where a transfer stands across its attempts.
struct TransferState {
  std::string url;  // the URL the last attempt requested
  std::string redirected;  // where the next attempt goes when it follows a redirect
  std::size_t origin = 0;  // of the last attempt
  int attempts = 0;
  int wrong_bodies = 0;  // answers whose bytes came out wrong
  int redirects = 0;
  bool bypass_cache = false;  // a body came out wrong: ask caches on the way not to answer
  OriginMask refused = 0;      // origins whose answer no retry mends
  OriginMask unreachable = 0;  // origins not reached at the last attempt there
  OriginMask failed_at = 0;    // origins where an attempt failed: others are asked first
};

// An easy handle and the attempt it is running.
struct Slot {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::size_t index = 0;
  bool busy = false;
  OriginPool::Choice origin;
  Attempt attempt;
  // The request headers of a conditional attempt, which are its own.
  std::optional<std::unique_ptr<curl_slist, ListDeleter>> conditions;
  std::array<char, CURL_ERROR_SIZE> error_text{};
};

class FetchRun {
 public:
  FetchRun(const FetchSettings& settings, OriginPool& origins, std::size_t usable,
           std::span<const Transfer> transfers, const ProgressCallback& progress)
      : settings_(settings), origins_(origins), usable_(usable), transfers_(transfers),
        progress_(progress), states_(transfers.size()), random_(std::random_device{}()),
        last_success_(Clock::now()), gate_(settings.control) {}
  ~FetchRun();
  FetchRun(const FetchRun&) = delete;
  FetchRun& operator=(const FetchRun&) = delete;

  Result<FetchReport> run();

 private:
  Result<void> prepare();
  void promote_due_retries();
  Result<void> start_ready();
  Result<void> start(Slot& slot, std::size_t index);
  Result<std::size_t> collect_finished();  // attempts that ended
  Result<std::size_t> abandon_stalled();  // attempts given up
  Result<void> take_checked();
  Result<void> conclude(Slot& slot, CURLcode code);
  Result<void> conclude_status(Slot& slot);
  std::optional<std::unique_ptr<curl_slist, ListDeleter>> conditional_headers(
      const Transfer& transfer, bool no_cache) const;
  void not_modified(std::size_t index);
  void release_held_back();
  Result<void> follow_redirect(Slot& slot);
  Result<void> retry(std::size_t index, std::string_view cause,
                     std::optional<std::chrono::seconds> retry_after);
  bool spent(const TransferState& state) const;
  Result<void> refused_here(std::size_t index, ToolError error);
  void schedule(std::size_t index, std::string_view failure,
                std::optional<std::chrono::seconds> retry_after);
  void end_attempt(Slot& slot, OriginPool::Outcome outcome);
  Result<void> body_fault(std::size_t index, const Refusal& refusal);
  Result<void> restart_sink(std::size_t index);
  Result<void> settle(std::size_t index, Result<void> outcome);
  milliseconds wait_time() const;
  void show_progress(bool last);

  const FetchSettings& settings_;
  OriginPool& origins_;
  std::size_t usable_;  // the first origins of the pool this fetch may ask
  std::span<const Transfer> transfers_;
  const ProgressCallback& progress_;
  std::vector<TransferState> states_;
  std::mt19937_64 random_;
  Clock::time_point last_success_;  // the start, or the last body checked or bytes kept
  RateGate gate_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;   // the settings' extra headers
  std::unique_ptr<curl_slist, ListDeleter> no_cache_;  // and those that bypass caches
  std::optional<BodyChecks> checks_;  // stopped before the multi handle goes
  std::vector<Slot> slots_;
  std::deque<std::size_t> ready_;
  std::multimap<Clock::time_point, std::size_t> waiting_;
  FetchReport report_;
  std::size_t done_ = 0;
  std::size_t checking_ = 0;  // bodies submitted to checks_, results not yet taken
  std::int64_t progress_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  Clock::time_point last_progress_{};
};

FetchRun::~FetchRun() {
  for (Slot& slot : slots_) {
    if (!slot.busy) continue;
    curl_multi_remove_handle(multi_.get(), slot.easy.get());
    origins_.finished(slot.origin, OriginPool::Outcome::neutral);
  }
}

// The extra headers, then, with `no_cache`, those asking caches not to answer.
std::unique_ptr<curl_slist, ListDeleter> header_list(const std::vector<std::string>& extra,
                                                     bool no_cache) {
  std::vector<std::string> lines = extra;
  if (no_cache) lines.insert(lines.end(), {"Cache-Control: no-cache", "Pragma: no-cache"});
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return nullptr;
    static_cast<void>(list.release());
    list.reset(grown);
  }
  return list;
}

Result<void> FetchRun::prepare() {
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    auto url = origins_.at(0).resolve(transfers_[i].relative_url);
    if (!url) return std::unexpected(url.error());
    states_[i].url = std::move(*url);
    states_[i].bypass_cache = settings_.bypass_caches;
    ready_.push_back(i);
    total_bytes_ += transfers_[i].max_bytes;
    progress_bytes_ += static_cast<std::int64_t>(transfers_[i].sink->bytes_held());
  }
  init_libcurl_once();
  multi_.reset(curl_multi_init());
  if (!multi_) return fail(EXIT_BAD_INPUT, "cannot start the HTTP client");
  const long jobs = std::max(settings_.jobs, 1);
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, jobs);
  // Idle connections are kept for the next transfers: left to libcurl, the
  // cache shrinks with the handles added, and while the checks hold new
  // transfers back that can be one, so connections would be closed and opened
  // again.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, jobs);
  checks_.emplace([multi = multi_.get()] { curl_multi_wakeup(multi); });
  headers_ = header_list(settings_.extra_headers, false);
  no_cache_ = header_list(settings_.extra_headers, true);
  if ((!headers_ && !settings_.extra_headers.empty()) || !no_cache_)
    return fail(EXIT_BAD_INPUT, "cannot start the HTTP client");
  slots_.resize(std::min<std::size_t>(static_cast<std::size_t>(jobs), transfers_.size()));
  for (Slot& slot : slots_) {
    slot.easy.reset(curl_easy_init());
    if (!slot.easy) return fail(EXIT_BAD_INPUT, "cannot start the HTTP client");
  }
  return {};
}

Result<FetchReport> FetchRun::run() {
  if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
  // A stop wakes the poll at once.
  const std::stop_callback wake(settings_.stop, [this] { curl_multi_wakeup(multi_.get()); });
  while (done_ < transfers_.size()) {
    if (settings_.stop.stop_requested()) return fail(EXIT_STOPPED, "stopped");
    promote_due_retries();
    // Checked bodies first: each one taken makes room for a transfer.
    if (auto checked = take_checked(); !checked) return std::unexpected(checked.error());
    if (done_ == transfers_.size()) break;
    release_held_back();
    // A pause starts nothing, and its time counts against no give-up.
    if (gate_.paused()) last_success_ = Clock::now();
    else if (auto started = start_ready(); !started) return std::unexpected(started.error());
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
      return fail(EXIT_BAD_INPUT, fmt::format("{}: the HTTP client failed",
                                              origins_.at(0).text()));
    }
    auto finished = collect_finished();
    if (!finished) return std::unexpected(finished.error());
    auto stalled = abandon_stalled();
    if (!stalled) return std::unexpected(stalled.error());
    *finished += *stalled;
    show_progress(false);
    // Freed handles take the next transfers at once; else wait for sockets
    // or a checked body (the checks wake the poll).
    if (*finished > 0 && !ready_.empty()) continue;
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait_time().count()), nullptr);
  }
  show_progress(true);
  return report_;
}

void FetchRun::promote_due_retries() {
  const auto now = Clock::now();
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    ready_.push_back(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
}

milliseconds FetchRun::wait_time() const {
  milliseconds wait = kProgressInterval;
  // Held-back bodies go on as soon as the bucket refills.
  if (std::ranges::any_of(slots_, [](const Slot& slot) { return slot.busy && slot.attempt.held_back; }))
    wait = kGateInterval;
  if (!waiting_.empty()) {
    const auto until = std::chrono::duration_cast<milliseconds>(waiting_.begin()->first -
                                                                Clock::now());
    wait = std::clamp(until, milliseconds(0), wait);
  }
  return wait;
}

// A body waiting for its check holds its sink open (a file descriptor, a
// temporary file): while the checks lag, by more than the transfers that
// fit in the handles, no transfer starts, so what is held stays bounded
// however far the network outruns the checks.
Result<void> FetchRun::start_ready() {
  if (checking_ >= slots_.size()) return {};
  for (Slot& slot : slots_) {
    if (ready_.empty()) break;
    if (slot.busy) continue;
    const std::size_t index = ready_.front();
    ready_.pop_front();
    if (auto started = start(slot, index); !started) return started;
  }
  return {};
}

Result<void> FetchRun::start(Slot& slot, std::size_t index) {
  const Transfer& transfer = transfers_[index];
  TransferState& state = states_[index];
  ++state.attempts;
  const std::uint64_t held = transfer.sink->bytes_held();
  // A body an earlier run received whole but did not get to check (a kill
  // between its last byte and its check) is checked as it is; only a failed
  // check fetches it again, from byte 0.
  if (state.attempts == 1 && transfer.size_known && held > 0 && held == transfer.max_bytes) {
    checks_->submit(index, state.url, *transfer.sink);
    ++checking_;
    return {};
  }
  if (held > 0 && held >= transfer.max_bytes) {
    if (auto restarted = restart_sink(index); !restarted) return restarted;
  }
  // A redirect is followed at the origin that gave it.
  std::optional<OriginPool::Choice> origin = OriginPool::Choice{state.origin, true, false};
  if (state.redirected.empty()) {
    origin = origins_.choose(usable_, state.refused, state.failed_at);
    if (!origin) return fail(EXIT_BAD_INPUT, fmt::format("{}: no origin left to ask", state.url));
    auto url = origins_.at(origin->index).resolve(transfer.relative_url);
    if (!url) {
      origins_.finished(*origin, OriginPool::Outcome::neutral);
      return std::unexpected(url.error());
    }
    state.url = std::move(*url);
  } else {
    state.url = std::exchange(state.redirected, std::string());
  }
  state.origin = origin->index;
  const std::uint64_t range_start = transfer.sink->bytes_held();
  if (range_start > 0) ++report_.resumed;
  slot.index = index;
  slot.origin = *origin;
  slot.attempt = Attempt{};
  slot.attempt.transfer = &transfer;
  slot.attempt.url = state.url;
  slot.attempt.range_start = range_start;
  slot.attempt.progress_bytes = &progress_bytes_;
  if (gate_.active()) slot.attempt.gate = &gate_;
  slot.attempt.last_activity = Clock::now();
  slot.error_text[0] = '\0';

  CURL* easy = slot.easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, slot.attempt.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, gate_.buffer_bytes(kReceiveBufferBytes));
  // libcurl need not touch signal handlers around every call (it would
  // ignore SIGPIPE each time): sockets are written with MSG_NOSIGNAL, and
  // names are resolved on a thread, not under an alarm.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (!settings_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  // Bytes that keep coming, however slowly, restart the stall timer: these
  // bound an attempt whatever the origin sends.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.attempt_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings_.min_rate);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(settings_.min_rate_window.count()));
  slot.conditions = conditional_headers(transfer, state.bypass_cache);
  if (!slot.conditions) {
    origins_.finished(slot.origin, OriginPool::Outcome::neutral);
    return fail(EXIT_BAD_INPUT, "cannot start an HTTP transfer");
  }
  curl_slist* headers = state.bypass_cache ? no_cache_.get() : headers_.get();
  if (*slot.conditions) headers = slot.conditions->get();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.error_text.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &slot.attempt);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot.attempt);
  const std::string range = fmt::format("{}-", range_start);
  curl_easy_setopt(easy, CURLOPT_RANGE, range_start > 0 ? range.c_str() : nullptr);
  if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
    origins_.finished(slot.origin, OriginPool::Outcome::neutral);
    return fail(EXIT_BAD_INPUT, "cannot start an HTTP transfer");
  }
  slot.busy = true;
  return {};
}

// With validators, the extra headers and the conditions (and those that
// bypass caches, with `no_cache`), as an attempt's own list; an empty list
// for a transfer without, none when the list cannot be made.
std::optional<std::unique_ptr<curl_slist, ListDeleter>> FetchRun::conditional_headers(
    const Transfer& transfer, bool no_cache) const {
  const Conditional* conditional = transfer.conditional;
  if (conditional == nullptr || (conditional->etag.empty() && conditional->last_modified.empty()))
    return std::unique_ptr<curl_slist, ListDeleter>();
  std::vector<std::string> lines = settings_.extra_headers;
  if (!conditional->etag.empty()) lines.push_back("If-None-Match: " + conditional->etag);
  if (!conditional->last_modified.empty())
    lines.push_back("If-Modified-Since: " + conditional->last_modified);
  auto list = header_list(lines, no_cache);
  if (!list) return std::nullopt;
  return list;
}

// The origin holds the copy the validators describe: the transfer is done,
// its sink untouched.
void FetchRun::not_modified(std::size_t index) {
  transfers_[index].conditional->not_modified = true;
  ++done_;
  ++report_.transfers;
  last_success_ = Clock::now();
}

// Resumes the transfers the gate held back while it lets bodies through;
// their wait was not a stall.
void FetchRun::release_held_back() {
  if (!gate_.active()) return;
  gate_.refill(Clock::now());
  for (Slot& slot : slots_) {
    if (!slot.busy || !slot.attempt.held_back || !gate_.open()) continue;
    slot.attempt.held_back = false;
    slot.attempt.last_activity = Clock::now();
    curl_easy_pause(slot.easy.get(), CURLPAUSE_CONT);
  }
}

// Tells the pool how the slot's origin did; a failure leaves the rest of
// the fetch to the other origins for a while.
void FetchRun::end_attempt(Slot& slot, OriginPool::Outcome outcome) {
  origins_.finished(slot.origin, outcome);
  slot.origin = {};
}

Result<std::size_t> FetchRun::collect_finished() {
  std::size_t finished = 0;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    Slot* slot = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
    curl_multi_remove_handle(multi_.get(), easy);
    slot->busy = false;
    ++finished;
    if (auto concluded = settle(slot->index, conclude(*slot, code)); !concluded) {
      return std::unexpected(concluded.error());
    }
  }
  return finished;
}

// A transfer is done once its sink has finished (checked) the body.
Result<void> FetchRun::take_checked() {
  for (BodyChecks::Checked& checked : checks_->take_results()) {
    --checking_;
    if (!checked.result) {
      const Refusal refusal = sink_refusal(checked.result.error(), checked.url);
      // The origin's answer looked whole, but its bytes were wrong.
      if (!refusal.final) {
        origins_.finished(OriginPool::Choice{states_[checked.index].origin},
                          OriginPool::Outcome::failed);
      }
      if (auto faulted = settle(checked.index, body_fault(checked.index, refusal)); !faulted)
        return faulted;
      continue;
    }
    ++done_;
    ++report_.transfers;
    last_success_ = Clock::now();
  }
  return {};
}

// libcurl's own low-speed check averages over several seconds, so a body
// that stops after a fast start would go unnoticed for long: the fetcher
// watches each attempt's last byte itself.
Result<std::size_t> FetchRun::abandon_stalled() {
  std::size_t abandoned = 0;
  const auto now = Clock::now();
  for (Slot& slot : slots_) {
    if (!slot.busy || slot.attempt.held_back ||
        now - slot.attempt.last_activity < settings_.stall_timeout)
      continue;
    curl_multi_remove_handle(multi_.get(), slot.easy.get());
    slot.busy = false;
    ++abandoned;
    report_.bytes_fetched += slot.attempt.received;
    if (slot.attempt.received > 0 && slot.attempt.transfer->size_known) last_success_ = now;
    end_attempt(slot, OriginPool::Outcome::failed);
    const std::string cause = fmt::format(
        "no data for {:.1f} s", static_cast<double>(settings_.stall_timeout.count()) / 1000);
    if (auto retried = settle(slot.index, retry(slot.index, cause, std::nullopt)); !retried) {
      return std::unexpected(retried.error());
    }
  }
  return abandoned;
}

Result<void> FetchRun::conclude(Slot& slot, CURLcode code) {
  Attempt& attempt = slot.attempt;
  TransferState& state = states_[slot.index];
  const OriginMask here = OriginMask{1} << state.origin;
  state.unreachable &= ~here;
  report_.bytes_fetched += attempt.received;
  if (attempt.refusal) {
    end_attempt(slot, attempt.refusal->final ? OriginPool::Outcome::neutral
                                             : OriginPool::Outcome::failed);
    return body_fault(slot.index, *attempt.refusal);
  }
  // An error response whose body was too long to drain is judged by its status.
  const bool drain_cut = code == CURLE_WRITE_ERROR && attempt.discarding;
  if (code != CURLE_OK && !drain_cut) {
    const std::string cause = slot.error_text[0] != '\0' ? std::string(slot.error_text.data())
                                                         : curl_easy_strerror(code);
    // Bytes kept for resuming a large body are progress too.
    if (attempt.received > 0 && !attempt.discarding && attempt.transfer->size_known)
      last_success_ = Clock::now();
    if (is_unreachable(code)) state.unreachable |= here;
    // Held back by the gate for long (a pause), the attempt ran out of time
    // through no fault of the origin's: it goes again from where it was.
    if (attempt.held_back && is_transient(code)) {
      end_attempt(slot, OriginPool::Outcome::neutral);
      --state.attempts;
      ready_.push_back(slot.index);
      return {};
    }
    if (is_transient(code)) {
      end_attempt(slot, OriginPool::Outcome::failed);
      return retry(slot.index, cause, std::nullopt);
    }
    end_attempt(slot, OriginPool::Outcome::neutral);
    return refused_here(slot.index,
                        ToolError{EXIT_BAD_INPUT, fmt::format("{}: {}", attempt.url, cause)});
  }
  return conclude_status(slot);
}

Result<void> FetchRun::conclude_status(Slot& slot) {
  Attempt& attempt = slot.attempt;
  const long status = attempt.headers.status;
  Conditional* conditional = transfers_[slot.index].conditional;
  if (status == 304 && conditional != nullptr && slot.conditions && *slot.conditions) {
    end_attempt(slot, OriginPool::Outcome::succeeded);
    not_modified(slot.index);
    return {};
  }
  if (status >= 200 && status <= 299 && conditional != nullptr)
    take_validators(attempt.headers, *conditional);
  if (status >= 200 && status <= 299) {
    if (!attempt.begin_body()) {
      end_attempt(slot, attempt.refusal->final ? OriginPool::Outcome::neutral
                                               : OriginPool::Outcome::failed);
      return body_fault(slot.index, *attempt.refusal);
    }
    end_attempt(slot, OriginPool::Outcome::succeeded);
    checks_->submit(slot.index, attempt.url, *transfers_[slot.index].sink);
    ++checking_;
    return {};
  }
  const bool retryable = is_retryable_status(status);
  end_attempt(slot, retryable ? OriginPool::Outcome::failed : OriginPool::Outcome::neutral);
  if (status >= 300 && status <= 399) return follow_redirect(slot);
  // The origin has no bytes past what the sink holds: what it holds is not
  // the start of this body, which is fetched whole again.
  if (status == 416 && attempt.range_start > 0) {
    return body_fault(slot.index,
                      Refusal{ToolError{EXIT_BAD_INPUT,
                                        fmt::format("{}: HTTP 416 to a request for bytes {}-",
                                                    attempt.url, attempt.range_start)},
                              false});
  }
  const std::string& reason = attempt.headers.reason;
  const std::string cause =
      reason.empty() ? fmt::format("HTTP {}", status)
                     : fmt::format("HTTP {} {}", status, reason);
  if (retryable) {
    const bool asks_delay = status == 429 || status == 503;
    return retry(slot.index, cause, asks_delay ? attempt.headers.retry_after : std::nullopt);
  }
  return refused_here(slot.index,
                      ToolError{EXIT_BAD_INPUT, fmt::format("{}: {}", attempt.url, cause),
                                status == 404 || status == 410});
}

Result<void> FetchRun::follow_redirect(Slot& slot) {
  const Attempt& attempt = slot.attempt;
  TransferState& state = states_[slot.index];
  const std::string where = attempt.url;
  const std::string target = resolve_location(attempt.url, attempt.headers.location);
  const OriginUrl& origin = origins_.at(state.origin);
  if (target.empty()) {
    return refused_here(slot.index, ToolError{EXIT_BAD_INPUT,
                                              fmt::format("{}: HTTP {} without a usable "
                                                          "Location ({})",
                                                          where, attempt.headers.status,
                                                          attempt.headers.location)});
  }
  if (!origin.same_origin(target)) {
    return refused_here(slot.index,
                        ToolError{EXIT_BAD_INPUT,
                                  fmt::format("{}: refused redirect to {}: it leaves the "
                                              "origin {}",
                                              where, target, origin.text())});
  }
  if (++state.redirects > settings_.max_redirects) {
    return refused_here(slot.index, ToolError{EXIT_BAD_INPUT,
                                              fmt::format("{}: more than {} redirects", where,
                                                          settings_.max_redirects)});
  }
  state.redirected = target;
  --state.attempts;  // a redirect is not a failed attempt
  ++report_.redirects;
  ready_.push_front(slot.index);
  return {};
}

// A transfer gives up on transient faults once it has had its retries,
// every origin it may ask has failed it, and nothing in the fetch has
// succeeded for the settings' give_up_after.
bool FetchRun::spent(const TransferState& state) const {
  const OriginMask tried = state.failed_at | state.refused;
  return state.attempts > settings_.max_retries && tried == all_origins(usable_) &&
         Clock::now() - last_success_ >= settings_.give_up_after;
}

Result<void> FetchRun::retry(std::size_t index, std::string_view cause,
                             std::optional<std::chrono::seconds> retry_after) {
  TransferState& state = states_[index];
  state.failed_at |= OriginMask{1} << state.origin;
  if (spent(state)) {
    ToolError error{EXIT_BAD_INPUT, fmt::format("{}: {} (gave up after {} attempts)", state.url,
                                                cause, state.attempts)};
    error.unreachable = state.unreachable == all_origins(usable_);
    return std::unexpected(std::move(error));
  }
  schedule(index, fmt::format("{}: {}", state.url, cause), retry_after);
  return {};
}

// An answer no retry mends, from the origin the transfer last asked: the
// next origin that has not refused it is asked at once; when every one has,
// the transfer fails with this answer.
Result<void> FetchRun::refused_here(std::size_t index, ToolError error) {
  TransferState& state = states_[index];
  state.refused |= OriginMask{1} << state.origin;
  state.redirected.clear();
  if ((all_origins(usable_) & ~state.refused) == 0) return std::unexpected(std::move(error));
  ready_.push_back(index);
  ++report_.retries;
  if (settings_.on_retry) settings_.on_retry(error.message, milliseconds(0));
  return {};
}

// Queues the next attempt and tells the notice why: at once when another
// origin is healthy, else after a backoff.  The backoff grows with the
// transfer's attempts only while its origin fails request after request: an
// origin that answers others between its failures is not overloaded, and a
// transfer that met a fault there is soon tried again.
void FetchRun::schedule(std::size_t index, std::string_view failure,
                        std::optional<std::chrono::seconds> retry_after) {
  TransferState& state = states_[index];
  state.redirected.clear();
  const bool elsewhere = origins_.any_healthy(usable_, state.refused);
  const int step = std::min(state.attempts, origins_.failure_streak(state.origin) + 1);
  const milliseconds delay =
      elsewhere ? milliseconds(0) : backoff_delay(settings_, step, retry_after, random_);
  waiting_.emplace(Clock::now() + delay, index);
  ++report_.retries;
  if (settings_.on_retry) settings_.on_retry(failure, delay);
}

// A body that came out wrong (too long, a bad digest) may be a bad copy in a
// cache on the way: it is fetched again from byte 0, asking caches not to
// answer, until the retries run out.  A final refusal ends the fetch at once.
Result<void> FetchRun::body_fault(std::size_t index, const Refusal& refusal) {
  TransferState& state = states_[index];
  if (refusal.final) return std::unexpected(refusal.error);
  state.failed_at |= OriginMask{1} << state.origin;
  // Bytes that stay wrong past caches on every origin are no passing fault
  // (a swapped document, a damaged store): they have the retries, and no
  // more while others succeed.
  const bool all_tried = (state.failed_at | state.refused) == all_origins(usable_);
  if (++state.wrong_bodies > settings_.max_retries && all_tried) {
    return fail(refusal.error.exit_code, fmt::format("{} (gave up after {} attempts)",
                                                     refusal.error.message, state.attempts));
  }
  if (auto restarted = restart_sink(index); !restarted) return restarted;
  state.bypass_cache = true;
  schedule(index, refusal.error.message, std::nullopt);
  return {};
}

// A transfer's definitive failure ends the fetch, unless the transfer keeps
// it (and it is not a local failure): then the transfer is done, failed.
Result<void> FetchRun::settle(std::size_t index, Result<void> outcome) {
  std::optional<ToolError>* failure = transfers_[index].failure;
  if (outcome || failure == nullptr || outcome.error().exit_code == EXIT_WRITE_FAILED)
    return outcome;
  *failure = std::move(outcome.error());
  ++done_;
  return {};
}

Result<void> FetchRun::restart_sink(std::size_t index) {
  BodySink& sink = *transfers_[index].sink;
  progress_bytes_ -= static_cast<std::int64_t>(sink.bytes_held());
  return sink.restart();
}

void FetchRun::show_progress(bool last) {
  if (!progress_) return;
  const auto now = Clock::now();
  if (!last && now - last_progress_ < kProgressInterval) return;
  last_progress_ = now;
  progress_(FetchProgress{static_cast<std::uint64_t>(std::max<std::int64_t>(progress_bytes_, 0)),
                          total_bytes_, done_, transfers_.size()});
}

}  // namespace

Result<FetchReport> run_fetch(const FetchSettings& settings, OriginPool& origins,
                              std::size_t usable, std::span<const Transfer> transfers,
                              const ProgressCallback& progress) {
  if (transfers.empty()) return FetchReport{};
  FetchRun run(settings, origins, usable, transfers, progress);
  return run.run();
}

}  // namespace mirrowpine_manifest::tool::transfer
