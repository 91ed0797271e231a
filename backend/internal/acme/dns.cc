#include "backend/internal/acme/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <sys/select.h>

#include <cstdlib>
#include <mutex>

#include "backend/internal/core/text.h"

namespace kelpo::acme {
namespace {

using core::Status;

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct TxtDeleter {
  void operator()(ares_txt_ext* t) const { ares_free_data(t); }
};

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> values;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* raw = nullptr;
  state->status = ares_parse_txt_reply_ext(abuf, alen, &raw);
  std::unique_ptr<ares_txt_ext, TxtDeleter> txt(raw);
  // A record split into several strings is one value; record_start marks each record.
  for (ares_txt_ext* t = raw; t != nullptr; t = t->next) {
    std::string part(reinterpret_cast<char*>(t->txt), t->length);
    if (t->record_start || state->values.empty()) {
      state->values.push_back(part);
    } else {
      state->values.back() += part;
    }
  }
}

// The library needs one process-wide initialisation before the first channel.
void InitAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

class AresResolver : public TXTResolver {
 public:
  explicit AresResolver(std::vector<std::string> resolvers) : resolvers_(std::move(resolvers)) {}

  core::Result<std::vector<std::string>> LookupTXT(const core::Context& ctx, const std::string& fqdn) override {
    InitAres();
    // Declared before the channel: destroying the channel may still call back into it.
    QueryState state;
    ares_channel raw = nullptr;
    ares_options opts{};
    opts.timeout = 2000;
    opts.tries = 2;
    if (ares_init_options(&raw, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
      return Status::Error("初始化 DNS 解析器失败");
    }
    ChannelPtr channel(raw);
    if (!resolvers_.empty()) {
      std::string csv;
      for (const std::string& r : resolvers_) csv += (csv.empty() ? "" : ",") + r;
      if (int rc = ares_set_servers_ports_csv(channel.get(), csv.c_str()); rc != ARES_SUCCESS) {
        return Status::Error("DNS 解析服务器无效：" + csv + "（" + ares_strerror(rc) + "）");
      }
    }
    // Recursion desired: the resolver follows CNAMEs and returns the chain with the TXT answer.
    ares_query(channel.get(), fqdn.c_str(), ns_c_in, ns_t_txt, OnAnswer, &state);
    while (!state.done) {
      if (ctx.Done()) {
        ares_cancel(channel.get());  // runs the callback with ARES_ECANCELLED
        return ctx.Err();
      }
      fd_set read_fds, write_fds;
      FD_ZERO(&read_fds);
      FD_ZERO(&write_fds);
      int nfds = ares_fds(channel.get(), &read_fds, &write_fds);
      if (nfds == 0) break;
      timeval max_wait{0, 200000};  // wake up regularly to notice cancellation
      timeval tv{};
      timeval* wait = ares_timeout(channel.get(), &max_wait, &tv);
      select(nfds, &read_fds, &write_fds, nullptr, wait);
      ares_process(channel.get(), &read_fds, &write_fds);
    }
    if (state.status == ARES_ENODATA || state.status == ARES_ENOTFOUND) return std::vector<std::string>{};
    if (state.status != ARES_SUCCESS) {
      return Status::Error("查询 TXT 记录 " + fqdn + " 失败：" + ares_strerror(state.status),
                           core::ErrorKind::kUnavailable);
    }
    return state.values;
  }

 private:
  std::vector<std::string> resolvers_;
};

}  // namespace

std::vector<std::string> ParseResolverList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = core::TrimSpace(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::unique_ptr<TXTResolver> NewAresResolver(std::vector<std::string> resolvers) {
  if (resolvers.empty()) {
    if (const char* env = std::getenv("KELPO_DNS_RESOLVERS"); env != nullptr) resolvers = ParseResolverList(env);
  }
  return std::make_unique<AresResolver>(std::move(resolvers));
}

}  // namespace kelpo::acme
