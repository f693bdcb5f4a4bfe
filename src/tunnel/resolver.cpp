#include "tunnel/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_map>

#include "net/as_tuple.h"

namespace quorvelin {

namespace {

// The file whose change makes new lookups use a freshly configured channel. c-ares reads
// /etc/hosts at every lookup by itself.
constexpr char kResolverConfig[] = "/etc/resolv.conf";

// The resolver configuration's text; none when it cannot be read, as c-ares then takes defaults.
std::string readConfig() {
  std::ifstream file(kResolverConfig);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The address families a DNS server is asked for, each on a channel of its own: c-ares 1.18
// sends a channel's A and AAAA questions over one connected UDP socket, where a refusal (an ICMP
// port unreachable) meant for one question is reported to the other, and the first then waits
// out its whole back-off. On a socket of its own each question learns of its refusal at once.
constexpr std::array<int, 2> kDnsFamilies = {AF_INET, AF_INET6};

// The answer to one family's question.
struct FamilyAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addresses;
};

// One lookup in flight. c-ares holds a reference for each question until it answers, also when
// the caller has given up by then.
struct Query {
  Query(const asio::any_io_executor& executor, size_t questions)
      : answered(executor, asio::steady_timer::time_point::max()), answers(questions) {}

  bool done() const {
    return std::all_of(answers.begin(), answers.end(),
                       [](const FamilyAnswer& answer) { return answer.done; });
  }

  // Never expires: cancelled when every answer is in, which wakes the waiting caller.
  asio::steady_timer answered;
  std::vector<FamilyAnswer> answers;
};

// What c-ares hands back with one question's answer.
struct QuestionReference {
  std::shared_ptr<Query> query;
  size_t answer;
};

struct AddrinfoDeleter {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};

std::vector<asio::ip::address> addressesOf(const ares_addrinfo& info) {
  std::vector<asio::ip::address> addresses;
  for (const ares_addrinfo_node* node = info.nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_family == AF_INET) {
      sockaddr_in socketAddress;
      std::memcpy(&socketAddress, node->ai_addr, sizeof socketAddress);
      addresses.emplace_back(asio::ip::address_v4(ntohl(socketAddress.sin_addr.s_addr)));
    } else if (node->ai_family == AF_INET6) {
      sockaddr_in6 socketAddress;
      std::memcpy(&socketAddress, node->ai_addr, sizeof socketAddress);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &socketAddress.sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, socketAddress.sin6_scope_id));
    }
  }
  return addresses;
}

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  const std::unique_ptr<QuestionReference> reference(static_cast<QuestionReference*>(arg));
  const std::unique_ptr<ares_addrinfo, AddrinfoDeleter> answer(result);
  Query& query = *reference->query;
  FamilyAnswer& family = query.answers[reference->answer];
  family.status = status;
  if (answer) family.addresses = addressesOf(*answer);
  family.done = true;
  if (query.done()) query.answered.cancel();
}

// A c-ares channel driven by one event loop. c-ares opens and closes its sockets itself and says
// which readiness it waits for; the loop waits for that and for c-ares's next timeout.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(const asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    // Answers the open queries with ARES_EDESTRUCTION and closes the sockets, each announced
    // through onSocketState first.
    if (initialised_) ares_destroy(channel_);
  }

  // Reads the system's configuration; the c-ares status. Where the lookups go (c-ares's
  // "lookups": 'f' the hosts file, 'b' DNS) is the system's order unless given.
  int init(const ResolverTiming& timing, const char* lookups = nullptr) {
    ares_options options{};
    options.sock_state_cb = &Channel::onSocketState;
    options.sock_state_cb_data = this;
    options.timeout = timing.timeoutSeconds * 1000;
    options.tries = timing.attempts;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (lookups) {
      options.lookups = const_cast<char*>(lookups);
      mask |= ARES_OPT_LOOKUPS;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    initialised_ = status == ARES_SUCCESS;
    return status;
  }

  // Where its lookups go, in order.
  std::string lookups() {
    ares_options options{};
    int mask = 0;
    if (ares_save_options(channel_, &options, &mask) != ARES_SUCCESS) return "fb";
    std::string order = options.lookups ? options.lookups : "fb";
    ares_destroy_options(&options);
    return order;
  }

  // Asks for the addresses of one family (or AF_UNSPEC); the answer goes into the query's place.
  void start(const std::string& host, std::shared_ptr<Query> query, size_t answer, int family) {
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // An answer from /etc/hosts may come before this returns.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &onAnswer,
                     new QuestionReference{std::move(query), answer});
    scheduleTimeout();
  }

  bool idle() {
    timeval next{};
    return ares_timeout(channel_, nullptr, &next) == nullptr;
  }

 private:
  enum class Readiness { read, write };

  // One socket of c-ares. The descriptor only waits: c-ares owns the socket and closes it.
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { release(); }
    void release() {
      if (descriptor.is_open()) descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
  };

  static void onSocketState(void* data, ares_socket_t socket, int readable, int writable) {
    static_cast<Channel*>(data)->watch(socket, readable != 0, writable != 0);
  }

  void watch(ares_socket_t socket, bool readable, bool writable) {
    auto found = watches_.find(socket);
    if (!readable && !writable) {
      // c-ares closes the socket right after this.
      if (found != watches_.end()) {
        found->second->release();
        watches_.erase(found);
      }
      return;
    }
    if (found == watches_.end()) {
      auto watch = std::make_shared<Watch>(executor_);
      std::error_code ec;
      // A socket the loop cannot wait for leaves its queries to c-ares's timeouts.
      watch->descriptor.assign(socket, ec);
      if (ec) return;
      found = watches_.emplace(socket, std::move(watch)).first;
    }
    found->second->wantRead = readable;
    found->second->wantWrite = writable;
    arm(found->second);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->wantRead && !watch->reading) await(watch, Readiness::read);
    if (watch->wantWrite && !watch->writing) await(watch, Readiness::write);
  }

  void await(const std::shared_ptr<Watch>& watch, Readiness readiness) {
    const bool read = readiness == Readiness::read;
    (read ? watch->reading : watch->writing) = true;
    watch->descriptor.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [self = weak_from_this(), watch, read](const std::error_code& ec) {
          (read ? watch->reading : watch->writing) = false;
          const std::shared_ptr<Channel> channel = self.lock();
          // A released socket may already carry a new one of the same number.
          if (ec || !channel || !watch->descriptor.is_open()) return;
          if (read ? watch->wantRead : watch->wantWrite) channel->process(*watch, read);
        });
  }

  void process(Watch& watch, bool read) {
    const ares_socket_t socket = watch.descriptor.native_handle();
    ares_process_fd(channel_, read ? socket : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : socket);
    // c-ares announces changes only; a socket it still waits for is waited for again.
    if (const auto found = watches_.find(socket); found != watches_.end()) arm(found->second);
    scheduleTimeout();
  }

  void scheduleTimeout() {
    timeval next{};
    if (ares_timeout(channel_, nullptr, &next) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(next.tv_sec) +
                         std::chrono::microseconds(next.tv_usec));
    timer_.async_wait([self = weak_from_this()](const std::error_code& ec) {
      const std::shared_ptr<Channel> channel = self.lock();
      if (ec || !channel) return;
      ares_process_fd(channel->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      channel->scheduleTimeout();
    });
  }

  asio::any_io_executor executor_;
  ares_channel channel_ = nullptr;
  bool initialised_ = false;
  asio::steady_timer timer_;
  std::unordered_map<ares_socket_t, std::shared_ptr<Watch>> watches_;
};

// Which version of the configuration file a channel was made from.
struct ConfigStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static ConfigStamp of(const char* path) {
    struct stat status{};
    if (::stat(path, &status) != 0) return {};
    return {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim};
  }
  bool operator==(const ConfigStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

// A lookup goes through the system's order of places ("fb": the hosts file, then DNS). The hosts
// file is read for both families at once, as c-ares would: a name it holds with an IPv4 address
// alone must not send an AAAA question to a DNS server, which may not answer at all.
struct Channels {
  std::string order;
  std::shared_ptr<Channel> hosts;
  std::array<std::shared_ptr<Channel>, kDnsFamilies.size()> dns;
};

// The channels of one event loop: those for new lookups, and those made from an older
// configuration, kept until their lookups have ended.
class Resolver final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Resolver(asio::execution_context& context) : service(context) {
    static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);
    libraryStatus_ = libraryStatus;
  }

  // The channels for new lookups.
  Error channelsFor(const asio::any_io_executor& executor, Channels& channels) {
    if (libraryStatus_ != ARES_SUCCESS) return Error(ares_strerror(libraryStatus_));
    std::erase_if(retired_, [](const std::shared_ptr<Channel>& old) { return old->idle(); });
    const ConfigStamp stamp = ConfigStamp::of(kResolverConfig);
    if (current_.hosts && !(stamp == stamp_)) retire();
    if (!current_.hosts) {
      if (Error err = fresh(executor, current_)) return err;
      stamp_ = stamp;
    }
    channels = current_;
    return {};
  }

 private:
  void shutdown() override {
    current_ = {};
    retired_.clear();
  }

  static Error fresh(const asio::any_io_executor& executor, Channels& channels) {
    // Read once for the channels of one configuration.
    const ResolverTiming timing = resolverTiming(readConfig());
    auto system = std::make_shared<Channel>(executor);
    if (const int status = system->init(timing); status != ARES_SUCCESS) {
      return Error(ares_strerror(status));
    }
    Channels made{system->lookups(), std::make_shared<Channel>(executor), {}};
    int status = made.hosts->init(timing, "f");
    for (std::shared_ptr<Channel>& channel : made.dns) {
      if (status != ARES_SUCCESS) break;
      channel = std::make_shared<Channel>(executor);
      status = channel->init(timing, "b");
    }
    if (status != ARES_SUCCESS) return Error(ares_strerror(status));
    channels = std::move(made);
    return {};
  }

  void retire() {
    retired_.push_back(std::move(current_.hosts));
    for (std::shared_ptr<Channel>& channel : current_.dns) retired_.push_back(std::move(channel));
    current_ = {};
  }

  int libraryStatus_ = ARES_SUCCESS;
  Channels current_;
  ConfigStamp stamp_;
  std::vector<std::shared_ptr<Channel>> retired_;
};

asio::execution_context::id Resolver::id;

// The number after a "name:" option, clamped like the system's resolver does; fallback when the
// token is another option.
int optionValue(std::string_view token, std::string_view name, int fallback, int most) {
  if (!token.starts_with(name)) return fallback;
  int value = 0;
  const std::string_view digits = token.substr(name.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return std::clamp(value, 1, most);
}

// "localhost" and the names below it are this machine's loopback, wherever /etc/hosts is
// missing or silent, and never a question for a DNS server (RFC 6761, section 6.3).
bool isLocalhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() < kLocalhost.size()) return false;
  const std::string_view last = host.substr(host.size() - kLocalhost.size());
  const bool named = std::equal(last.begin(), last.end(), kLocalhost.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return named &&
         (host.size() == kLocalhost.size() || host[host.size() - kLocalhost.size() - 1] == '.');
}

// A refused question says nothing more than c-ares's "Could not contact DNS servers".
std::string answerError(int status) {
  if (status == ARES_ECONNREFUSED) return "DNS server refused the query (connection refused)";
  return ares_strerror(status);
}

// Every address the answers hold, IPv4 first as most servers prefer it. With none, the error that
// says most, and its status: an answer without addresses of its family says less than another
// answer's failure.
Error combinedAnswer(std::vector<FamilyAnswer>& answers, std::vector<asio::ip::address>& addresses,
                     int& status) {
  std::vector<asio::ip::address> found;
  status = ARES_ENODATA;
  for (FamilyAnswer& answer : answers) {
    for (const asio::ip::address& address : answer.addresses) {
      if (address.is_v4()) found.push_back(address);
    }
    if (answer.status != ARES_SUCCESS && answer.status != ARES_ENODATA) status = answer.status;
  }
  for (FamilyAnswer& answer : answers) {
    for (const asio::ip::address& address : answer.addresses) {
      if (!address.is_v4()) found.push_back(address);
    }
  }
  if (found.empty()) return Error(answerError(status));
  status = ARES_SUCCESS;
  addresses = std::move(found);
  return Error();
}

}  // namespace

ResolverTiming resolverTiming(std::string_view config) {
  constexpr std::string_view kBlanks = " \t";
  ResolverTiming timing;
  while (!config.empty()) {
    const size_t lineEnd = std::min(config.find('\n'), config.size());
    std::string_view line = config.substr(0, lineEnd);
    config.remove_prefix(std::min(lineEnd + 1, config.size()));
    if (!line.starts_with("options") || line.find_first_of(kBlanks) != 7) continue;
    line.remove_prefix(7);
    while (!line.empty()) {
      line.remove_prefix(std::min(line.find_first_not_of(kBlanks), line.size()));
      const std::string_view token =
          line.substr(0, std::min(line.find_first_of(kBlanks), line.size()));
      line.remove_prefix(token.size());
      timing.timeoutSeconds = optionValue(token, "timeout:", timing.timeoutSeconds, 30);
      timing.attempts = optionValue(token, "attempts:", timing.attempts, 5);
    }
  }
  return timing;
}

asio::awaitable<Error> lookupHost(const std::string& host,
                                  std::vector<asio::ip::address>& addresses) {
  std::error_code notAnAddress;
  const asio::ip::address literal = asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    addresses = {literal};
    co_return Error();
  }
  if (host.find('\0') != std::string::npos) co_return Error(ares_strerror(ARES_EBADNAME));
  if (isLocalhostName(host)) {
    addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    co_return Error();
  }
  const auto executor = co_await asio::this_coro::executor;
  Resolver& resolver = asio::use_service<Resolver>(asio::query(executor, asio::execution::context));
  Channels channels;
  if (Error err = resolver.channelsFor(executor, channels)) co_return err;
  Error failure(ares_strerror(ARES_ENOTFOUND));
  for (const char place : channels.order) {
    std::vector<std::shared_ptr<Channel>> asked;
    std::vector<int> families;
    if (place == 'f') {
      asked = {channels.hosts};
      families = {AF_UNSPEC};
    } else if (place == 'b') {
      asked.assign(channels.dns.begin(), channels.dns.end());
      families.assign(kDnsFamilies.begin(), kDnsFamilies.end());
    } else {
      continue;
    }
    auto query = std::make_shared<Query>(executor, asked.size());
    for (size_t i = 0; i < asked.size(); ++i) asked[i]->start(host, query, i, families[i]);
    asked.clear();
    if (!query->done()) co_await query->answered.async_wait(kAsTuple);
    // Cancelled: the questions go on without their caller, whose result nobody reads.
    if (!query->done()) co_return Error(errorReason(asio::error::operation_aborted));
    int status = ARES_SUCCESS;
    const Error answer = combinedAnswer(query->answers, addresses, status);
    if (status == ARES_SUCCESS) co_return Error();
    // A place that does not know the name leaves it to the next, as c-ares does. The hosts
    // file's own answer then is "Could not contact DNS servers", which it never tried.
    if (place == 'f') continue;
    failure = answer;
    if (status != ARES_ENOTFOUND) break;
  }
  co_return failure;
}

}  // namespace quorvelin
