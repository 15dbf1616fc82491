// Taking, renewing and releasing a prefix's lease.
#include "s3/lease.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "base/no_throw.hpp"
#include "s3/s3_origin.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  return name.data();
}

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// The last second of the year 9999: later times, and those before the
// epoch, are shown as the number they are.  The date is taken apart by
// gmtime_r, which refuses what it cannot hold, rather than through a
// std::chrono clock, whose nanoseconds overflow past the year 2262.
constexpr std::int64_t LAST_WRITABLE_SECOND = 253'402'300'799;

std::string utc_text(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (seconds < 0 || seconds > LAST_WRITABLE_SECOND || ::gmtime_r(&time, &parts) == nullptr)
    return fmt::format("{} (no date)", seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const PutOptions LEASE_PUT{.content_type = "application/json", .cache_control = "no-store"};

}  // namespace

std::string LeaseHolder::describe() const {
  return fmt::format("host {}, pid {}, since {}, until {}", host, pid, utc_text(since),
                     utc_text(expires));
}

bool has_plausible_times(const LeaseHolder& holder, std::int64_t now) {
  return holder.since >= 0 && holder.expires >= holder.since &&
         holder.expires <= now + MAX_LEASE_SECONDS_AHEAD;
}

std::string lease_text(const LeaseHolder& holder) {
  nlohmann::json json{{"host", holder.host},   {"pid", holder.pid},
                      {"token", holder.token}, {"since", holder.since},
                      {"expires", holder.expires}};
  return json.dump() + "\n";
}

std::optional<LeaseHolder> parse_lease(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto host = json.find("host");
  const auto pid = json.find("pid");
  const auto token = json.find("token");
  const auto since = json.find("since");
  const auto expires = json.find("expires");
  if (host == json.end() || !host->is_string() || pid == json.end() ||
      !pid->is_number_integer() || token == json.end() || !token->is_string() ||
      since == json.end() || !since->is_number_integer() || expires == json.end() ||
      !expires->is_number_integer()) {
    return std::nullopt;
  }
  LeaseHolder holder;
  // A host name is at most 255 bytes; anything longer is not one.
  holder.host = host->get<std::string>().substr(0, 255);
  holder.pid = pid->get<long>();
  holder.token = token->get<std::string>().substr(0, 64);
  holder.since = since->get<std::int64_t>();
  holder.expires = expires->get<std::int64_t>();
  return holder;
}

Lease::Lease(const StoreConfig& config, const ClientSettings& client_settings, Location location,
             LeaseSettings settings)
    : location_(std::move(location)), settings_(std::move(settings)), client_(config, client_settings) {
  self_.host = host_name();
  self_.pid = static_cast<long>(::getpid());
  self_.token = random_token();
}

tool::Result<std::unique_ptr<Lease>> Lease::acquire(const StoreConfig& config,
                                                    const ClientSettings& client_settings,
                                                    const Location& location,
                                                    LeaseSettings settings) {
  auto key = location.key(LEASE_NAME);
  if (!key) return std::unexpected(tool_error_of(key.error(), EXIT_USAGE));
  settings.lifetime = std::clamp(settings.lifetime, std::chrono::seconds(3),
                                 std::chrono::seconds(MAX_LEASE_SECONDS));
  std::unique_ptr<Lease> lease(new Lease(config, client_settings, location, std::move(settings)));
  lease->key_ = std::move(*key);
  if (auto taken = lease->take(); !taken) return std::unexpected(taken.error());
  lease->renewer_ = std::thread([raw = lease.get()] { raw->renew_loop(); });
  return lease;
}

tool::Result<std::optional<LeaseHolder>> Lease::read_current() {
  std::string body;
  auto got = client_.get(
      location_.bucket, key_,
      [&](std::span<const std::uint8_t> piece) {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
      },
      MAX_LEASE_BYTES);
  if (!got && got.error().kind == ErrorKind::no_such_key) return std::optional<LeaseHolder>();
  if (!got) return std::unexpected(tool_error_of(got.error()));
  // A lease nobody can read holds nothing: it is taken over like an
  // expired one.
  auto holder = parse_lease(body);
  if (!holder) {
    holder.emplace();
    holder->host = "unknown";
  }
  return holder;
}

tool::Result<void> Lease::take() {
  bool told = false;
  std::lock_guard lock(mutex_);
  for (;;) {
    self_.since = now_seconds();
    self_.expires = self_.since + settings_.lifetime.count();
    const std::string text = lease_text(self_);
    auto put = client_.put_if_held(location_.bucket, key_, bytes_of(text), LEASE_PUT,
                                   std::nullopt);
    if (put) {
      held_ = true;
      self_etag_ = std::move(*put);
      return {};
    }
    if (put.error().kind != ErrorKind::precondition_failed)
      return std::unexpected(tool_error_of(put.error()));
    auto current = read_current();
    if (!current) return std::unexpected(current.error());
    if (!*current) continue;  // released in between
    const LeaseHolder& other = **current;
    // A lease whose times make no sense (before the epoch, ending before
    // it began, or further ahead than any lease lasts) says nothing about
    // when it ends: it is held, as a live one is, until it is removed.
    const bool plausible = has_plausible_times(other, now_seconds());
    if (plausible && other.expires <= now_seconds()) {
      if (auto removed = client_.remove(location_.bucket, key_); !removed)
        return std::unexpected(tool_error_of(removed.error()));
      continue;
    }
    if (!settings_.wait) {
      return tool::fail(
          EXIT_BUSY, fmt::format("{}{}: another writer holds the lease ({}){}", location_.url(),
                                 LEASE_NAME, other.describe(),
                                 plausible ? ""
                                           : "; its times are not plausible, so it never "
                                             "expires: remove it once no writer runs"));
    }
    if (settings_.stop.stop_requested()) return tool::fail(EXIT_STOPPED, "stopped");
    if (!told && settings_.on_wait)
      settings_.on_wait(fmt::format("{}{}", location_.url(), LEASE_NAME), other.describe());
    told = true;
    const auto left = std::chrono::seconds(
        plausible ? std::max<std::int64_t>(other.expires - now_seconds(), 1) : 1);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
  }
}

tool::Result<void> Lease::unexpired_locked() {
  if (!lost_.empty()) return tool::fail(EXIT_BUSY, lost_);
  if (!held_) return tool::fail(EXIT_BUSY, fmt::format("{}{}: released", location_.url(), LEASE_NAME));
  if (self_.expires <= now_seconds()) {
    held_ = false;
    lost_ = fmt::format("{}{}: the lease expired before it could be renewed", location_.url(),
                        LEASE_NAME);
    return tool::fail(EXIT_BUSY, lost_);
  }
  return {};
}

tool::Result<void> Lease::check_unexpired() {
  std::lock_guard lock(mutex_);
  return unexpired_locked();
}

tool::Result<void> Lease::check_locked() {
  if (auto unexpired = unexpired_locked(); !unexpired) return unexpired;
  std::optional<LeaseHolder> other;
  auto ours = owned(other);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) {
    held_ = false;
    lost_ = fmt::format("{}{}: the lease was taken over{}", location_.url(), LEASE_NAME,
                        other ? " (" + other->describe() + ")" : std::string());
    return tool::fail(EXIT_BUSY, lost_);
  }
  return unexpired_locked();
}

tool::Result<bool> Lease::owned(std::optional<LeaseHolder>& other) {
  auto head = client_.head(location_.bucket, key_);
  if (head && head->etag == self_etag_) return true;
  if (!head && head.error().kind == ErrorKind::no_such_key) return false;
  if (!head) return std::unexpected(tool_error_of(head.error()));
  auto current = read_current();
  if (!current) return std::unexpected(current.error());
  if (*current && (*current)->token == self_.token) return true;
  other = std::move(*current);
  return false;
}

tool::Result<void> Lease::check() {
  std::lock_guard lock(mutex_);
  return check_locked();
}

void Lease::renew_loop() {
  try {
    renew_until_stopped();
  } catch (...) {
    // Nothing may escape a thread.  The lease stays this writer's to
    // release, but the push hears at its next check that it was not kept.
    const std::string why = tool::tool_error_of_current_exception().message;
    std::lock_guard lock(mutex_);
    lost_ = fmt::format("{}{}: the lease could not be renewed: {}", location_.url(), LEASE_NAME, why);
  }
}

void Lease::renew_until_stopped() {
  std::unique_lock lock(mutex_);
  const auto period = std::max<std::chrono::seconds>(settings_.lifetime / 3, std::chrono::seconds(1));
  while (!stopping_) {
    if (wake_.wait_for(lock, period, [&] { return stopping_; })) break;
    if (!held_) break;
    if (!check_locked()) break;
    LeaseHolder renewed = self_;
    renewed.expires = now_seconds() + settings_.lifetime.count();
    // Only over this writer's own lease: a renewal that lands late, after
    // another writer took the lease over, must not take it back.  A
    // renewal that fails otherwise is tried again at the next period;
    // check() tells when the lease ran out meanwhile.
    auto put = client_.put_if_held(location_.bucket, key_, bytes_of(lease_text(renewed)),
                                   LEASE_PUT, self_etag_);
    if (put) {
      self_ = renewed;
      self_etag_ = std::move(*put);
    } else if (put.error().kind == ErrorKind::precondition_failed) {
      held_ = false;
      lost_ = fmt::format("{}{}: the lease was taken over", location_.url(), LEASE_NAME);
      break;
    }
  }
}

tool::Result<void> Lease::release() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard joining(join_mutex_);
    if (renewer_.joinable() && renewer_.get_id() != std::this_thread::get_id()) renewer_.join();
  }
  std::lock_guard lock(mutex_);
  if (!held_) return {};
  held_ = false;
  std::optional<LeaseHolder> other;
  auto ours = owned(other);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return {};
  if (auto removed = client_.remove(location_.bucket, key_); !removed)
    return std::unexpected(tool_error_of(removed.error()));
  return {};
}

Lease::~Lease() { (void)release(); }

}  // namespace mirrowpine_manifest::tool::s3
