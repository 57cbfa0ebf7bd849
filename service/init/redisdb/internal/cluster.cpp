/*
 * Routes Redis commands to the cluster master that owns the key's slot. A command's key is hashed
 * to a slot, the slot is looked up in a cached map, and the command goes through a connection
 * borrowed from that node's pool. MOVED answers correct the map and mark it stale, ASK answers
 * divert one request only, and connection failures mark it stale too, so a later call reads the
 * map again. Published maps are replaced, not edited, so a thread can use its snapshot without a
 * lock. Where both mutexes are needed, reload_mu is taken before mu.
 */
#include "service/init/redisdb/internal/cluster.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "service/init/redisdb/internal/commands.h"

namespace service::redisdb {

using detail::Argv;

namespace {

constexpr int kSlots = 16384;

// Processes a byte at a time: the table holds the effect of eight shift steps for each possible
// top byte. The text "123456789" gives 0x31C3, which is 12739.
uint16_t Crc16(std::string_view s) {
  // CRC-16/XMODEM: polynomial 0x1021, initial value 0.
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
      t[static_cast<size_t>(i)] = crc;
    }
    return t;
  }();
  uint16_t crc = 0;
  for (unsigned char ch : s)
    crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

// Slots point into masters by index, so entries in masters must not be removed or reordered once a
// slot refers to them.
struct SlotMap {
  std::vector<std::string> masters;  // normalised host:port
  std::array<int16_t, kSlots> owner;  // index into masters, -1 when no node serves it

  // Without the fill, slots would hold indeterminate values, and a 0 would wrongly name the first
  // master.
  SlotMap() { owner.fill(-1); }
  const std::string* OwnerOf(int slot) const {
    int i = owner[static_cast<size_t>(slot)];
    return i < 0 ? nullptr : &masters[static_cast<size_t>(i)];
  }
  // Returns the index of addr, appending it if it is new. A master that serves several slot ranges
  // thus appears once.
  int16_t IndexOf(const std::string& addr) {
    for (size_t i = 0; i < masters.size(); ++i)
      if (masters[i] == addr) return static_cast<int16_t>(i);
    masters.push_back(addr);
    return static_cast<int16_t>(masters.size() - 1);
  }
};

// A parsed redirect: ask marks a diversion for one request, otherwise the slot has moved for good.
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381"; an address
// without a host (":6381") is on the host that answered.
std::optional<Redirect> ParseRedirect(const Reply& r, const detail::Addr& from) {
  // Anything that is not a well-formed redirect gives nullopt, and the callers then treat the
  // reply as the command's own answer.
  if (r.type != Reply::Type::kError) return std::nullopt;
  std::string_view s = r.str;
  Redirect out;
  if (s.starts_with("MOVED ")) {
    s.remove_prefix(6);
  } else if (s.starts_with("ASK ")) {
    out.ask = true;
    s.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  out.slot = std::atoi(std::string(s.substr(0, sp)).c_str());
  // The slot later indexes the owner array in Moved, so it must be in 0 to 16383.
  if (out.slot < 0 || out.slot >= kSlots) return std::nullopt;
  std::string_view a = s.substr(sp + 1);
  std::string full = a.starts_with(":") ? from.host + std::string(a) : std::string(a);
  auto addr = detail::ParseAddr(full);
  if (!addr) return std::nullopt;
  // The normalised text is used because it serves as the key of pools and is compared with the
  // entries in masters.
  out.addr = addr->text();
  return out;
}

}  // namespace

// Only the part between the first { and the next } is hashed, if it is not empty, so related keys
// can share a slot. "{user1}.a" and "{user1}.b" both hash "user1"; "{}x" and "a{b" are hashed
// whole.
uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  return static_cast<uint16_t>(Crc16(key) % kSlots);
}

struct ClusterClient::Impl {
  // Options, seeds and seed_error are set in the constructor and not changed afterwards, which is
  // why they are read without mu.
  Options opts;
  std::vector<std::string> seeds;  // normalised
  std::optional<Error> seed_error;

  std::mutex mu;  // guards pools, map, stale, closed
  std::unordered_map<std::string, std::shared_ptr<detail::Pool>> pools;
  // Readers copy this pointer under mu and then use the map unlocked, so a change must publish a
  // new SlotMap. It is null until a map is read or a MOVED answer supplies an entry.
  std::shared_ptr<const SlotMap> map;
  // A stale map is still used for routing; the flag only makes the next call to Map try a reload.
  bool stale = true;
  bool closed = false;

  std::mutex reload_mu;  // one slot-map read at a time

  // Returns the pool for a node, creating it on first use. The caller gets shared ownership, so
  // the pool object outlives its removal from pools by Close. Takes mu, so it must not be called
  // with mu held.
  Result<std::shared_ptr<detail::Pool>> PoolFor(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return errors::Fail(detail::ClosedError());
    auto it = pools.find(addr);
    if (it != pools.end()) return it->second;
    auto a = detail::ParseAddr(addr);
    if (!a) return errors::Fail(std::move(a.error()));
    auto p = std::make_shared<detail::Pool>(*a, opts, static_cast<size_t>(opts.pool_size));
    pools.emplace(addr, p);
    return p;
  }

  void MarkStale() {
    std::lock_guard<std::mutex> lock(mu);
    stale = true;
  }

  // Records a MOVED answer at once, so the next command for this slot goes to the right node even
  // before the reload. Works on a copy, because other threads may be reading the current map.
  void Moved(int slot, const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu);
    auto next = map ? std::make_shared<SlotMap>(*map) : std::make_shared<SlotMap>();
    next->owner[static_cast<size_t>(slot)] = next->IndexOf(addr);
    map = std::move(next);
    stale = true;  // more slots have probably moved: read the whole map soon
  }

  // Builds a map from a reply whose entries are first slot, last slot, master, then possibly
  // replicas, which are ignored. One malformed entry rejects the whole reply. Slots outside the
  // listed ranges keep -1.
  static Result<SlotMap> ParseSlots(const Reply& r, const detail::Addr& from) {
    if (r.type == Reply::Type::kError) return errors::Fail(Error(r.str));
    if (r.type != Reply::Type::kArray) return errors::Failf("redis: unexpected CLUSTER SLOTS reply");
    SlotMap m;
    for (const auto& range : r.elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
          range.elements[0].type != Reply::Type::kInteger ||
          range.elements[1].type != Reply::Type::kInteger ||
          range.elements[2].type != Reply::Type::kArray ||
          range.elements[2].elements.size() < 2 ||
          range.elements[2].elements[0].type != Reply::Type::kString ||
          range.elements[2].elements[1].type != Reply::Type::kInteger)
        return errors::Failf("redis: malformed CLUSTER SLOTS reply from {}", from.text());
      int64_t lo = range.elements[0].integer;
      int64_t hi = range.elements[1].integer;
      if (lo < 0 || hi >= kSlots || lo > hi)
        return errors::Failf("redis: malformed CLUSTER SLOTS reply from {}", from.text());
      const auto& node = range.elements[2].elements;
      // An empty host stands for the node that was asked, so its known host is filled in.
      detail::Addr a{node[0].str.empty() ? from.host : node[0].str,
                     static_cast<int>(node[1].integer)};
      int16_t idx = m.IndexOf(a.text());
      // Both ends are included: a range 0 to 5460 sets 5461 slots.
      for (int64_t s = lo; s <= hi; ++s) m.owner[static_cast<size_t>(s)] = idx;
    }
    // Ensures that a map read from a node has at least one master, which Route relies on when it
    // takes the front one.
    if (m.masters.empty())
      return errors::Failf("redis: node {} serves no slot", from.text());
    return m;
  }

  // Reads CLUSTER SLOTS from the known masters, then the seeds; the first
  // good answer becomes the map. Called with reload_mu held.
  Status Reload() {
    if (seed_error) return errors::Fail(*seed_error);
    std::vector<std::string> candidates;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return errors::Fail(detail::ClosedError());
      // Copied under mu, which is released before the network calls so that other commands are not
      // held up.
      if (map) candidates = map->masters;
    }
    for (const auto& s : seeds) candidates.push_back(s);
    std::set<std::string> tried;
    std::optional<Error> last;
    for (const auto& addr : candidates) {
      // A seed is often also a known master; each address is asked once per reload.
      if (!tried.insert(addr).second) continue;
      auto pool = PoolFor(addr);
      // PoolFor fails when the client has been closed meanwhile or the address does not parse, and
      // that ends the reload instead of moving on to the next node.
      if (!pool) return errors::Fail(std::move(pool.error()));
      auto conn = (*pool)->Get();
      if (!conn) {
        last = std::move(conn.error());
        continue;
      }
      auto r = (*conn)->RoundTrip(Argv{"CLUSTER", "SLOTS"});
      if (!r) {
        last = std::move(r.error());
        continue;
      }
      auto m = ParseSlots(*r, (*pool)->addr());
      if (!m) {
        last = std::move(m.error());
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      map = std::make_shared<const SlotMap>(std::move(*m));
      stale = false;
      return {};
    }
    return errors::Failf("redis: cannot read the cluster slot map from any node: {}",
                         last ? last->message() : "no address");
  }

  // Returns a map snapshot, loading it if needed. A fresh map comes back at once, a stale one
  // triggers at most one reload at a time, and with no map the callers wait for the first load.
  Result<std::shared_ptr<const SlotMap>> Map() {
    std::shared_ptr<const SlotMap> current;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return errors::Fail(detail::ClosedError());
      if (map && !stale) return map;
      current = map;
    }
    if (current) {
      // Stale: one thread reads the map again, the others go on with the old one.
      std::unique_lock<std::mutex> rl(reload_mu, std::try_to_lock);
      // A failed reload is ignored: the old map still works for most purposes, redirects correct
      // it, and stale stays set, so a later call tries again.
      if (rl.owns_lock()) (void)Reload();
      std::lock_guard<std::mutex> lock(mu);
      return map;
    }
    std::lock_guard<std::mutex> rl(reload_mu);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Another thread may have loaded the map while this one waited for reload_mu; without this
      // check each waiting thread would read it again.
      if (map) return map;
    }
    if (auto st = Reload(); !st) return errors::Fail(std::move(st.error()));
    std::lock_guard<std::mutex> lock(mu);
    return map;
  }

  // Gives the address for a command by the word at key_index. An index outside argv, such as -1,
  // means there is no key, and the first master is used. The address is returned as a copy, since
  // the map snapshot may be freed afterwards.
  Result<std::string> Route(const Argv& argv, int key_index) {
    auto m = Map();
    if (!m) return errors::Fail(std::move(m.error()));
    if (key_index < 0 || static_cast<size_t>(key_index) >= argv.size()) return (*m)->masters.front();
    int slot = KeySlot(argv[static_cast<size_t>(key_index)]);
    const std::string* owner = (*m)->OwnerOf(slot);
    if (owner == nullptr) return errors::Failf("redis: no cluster node serves slot {}", slot);
    return *owner;
  }

  // Sends one command to addr (after ASKING when asking) and follows MOVED and
  // ASK answers up to the redirect limit.
  Result<Reply> Send(const Argv& argv, std::string addr, bool asking) {
    static const Argv kAsking{"ASKING"};
    // With max_redirects at 3, three redirects are followed and a fourth is an error, so at most
    // four requests go out. The connection borrowed in one pass is released before the next
    // begins.
    for (int redirects = 0;; ++redirects) {
      auto pool = PoolFor(addr);
      if (!pool) return errors::Fail(std::move(pool.error()));
      auto conn = (*pool)->Get();
      if (!conn) {
        MarkStale();
        return errors::Fail(std::move(conn.error()));
      }
      std::vector<const Argv*> batch;
      // ASKING must come directly before the command on the same connection, because its effect
      // covers just the next command.
      if (asking) batch.push_back(&kAsking);
      batch.push_back(&argv);
      auto r = (*conn)->RoundTrip(batch);
      if (!r) {
        // No retry: the command may have run before the connection failed.
        MarkStale();
        return errors::Fail(std::move(r.error()));
      }
      // The last reply belongs to the command; with ASKING there is another reply before it.
      Reply reply = std::move(r->back());
      auto red = ParseRedirect(reply, (*pool)->addr());
      if (!red) return detail::ToResult(std::move(reply));
      if (redirects >= opts.max_redirects)
        return errors::Failf("redis: too many cluster redirects (last: {})", reply.str);
      // ASK leaves the map alone: the slot is still being migrated and its owner has not changed.
      if (!red->ask) Moved(red->slot, red->addr);
      asking = red->ask;
      addr = red->addr;
    }
  }
};

ClusterClient::ClusterClient(Options opts) : impl_(std::make_unique<Impl>()) {
  if (opts.pool_size <= 0) {
    // hardware_concurrency may return 0, so at least one CPU is assumed. Eight CPUs give a pool
    // size of 40 per node, zero gives 5.
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    opts.pool_size = 5 * static_cast<int64_t>(cpus);
  }
  for (const auto& s : opts.addrs) {
    auto a = detail::ParseAddr(s);
    if (!a) {
      // The constructor returns no status, so a bad address is kept here and reported by each
      // Reload, even if earlier addresses were valid.
      impl_->seed_error = a.error();
      break;
    }
    impl_->seeds.push_back(a->text());
  }
  if (impl_->seeds.empty() && !impl_->seed_error)
    impl_->seed_error = Error("redis: no seed address for the cluster");
  impl_->opts = std::move(opts);
}

ClusterClient::~ClusterClient() = default;

Result<Reply> ClusterClient::Do(const std::vector<std::string>& argv, int key_index) {
  if (argv.empty()) return errors::Failf("redis: empty command");
  auto addr = impl_->Route(argv, key_index);
  if (!addr) return errors::Fail(std::move(addr.error()));
  return impl_->Send(argv, std::move(*addr), false);
}

// Returns one result per command in the order of cmds, whatever the order of sending. If a node
// cannot be reached, the call as a whole fails and the other results are dropped, though those
// commands may have run.
Result<std::vector<Result<Reply>>> ClusterClient::DoBatch(
    const std::vector<std::vector<std::string>>& cmds, bool tx) {
  static const Argv kAsking{"ASKING"};
  static const Argv kMulti{"MULTI"};
  static const Argv kExec{"EXEC"};
  // Checked even for an empty batch, so a closed client or an unreadable map gives an error
  // instead of an empty list.
  auto m = impl_->Map();
  if (!m) return errors::Fail(std::move(m.error()));

  // Indexed like cmds. An entry stays empty when its node failed, and failure is set in that case.
  std::vector<std::optional<Result<Reply>>> results(cmds.size());
  std::optional<Error> failure;

  if (!tx) {
    // One round trip per node; commands answered with a redirect are sent
    // again one by one.
    std::map<std::string, std::vector<size_t>> by_node;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (cmds[i].empty()) return errors::Failf("redis: empty command");
      auto addr = impl_->Route(cmds[i], 1);
      if (!addr) return errors::Fail(std::move(addr.error()));
      // Keeps positions, not commands, so that replies from each node can be put back in the
      // caller's order.
      by_node[*addr].push_back(i);
    }
    std::vector<std::pair<size_t, Redirect>> resend;
    for (const auto& [addr, idx] : by_node) {
      auto pool = impl_->PoolFor(addr);
      if (!pool) return errors::Fail(std::move(pool.error()));
      auto conn = (*pool)->Get();
      if (!conn) {
        impl_->MarkStale();
        if (!failure) failure = std::move(conn.error());
        // The other nodes still get their commands; the first failure is returned at the end.
        continue;
      }
      std::vector<const Argv*> batch;
      for (size_t i : idx) batch.push_back(&cmds[i]);
      auto r = (*conn)->RoundTrip(batch);
      if (!r) {
        impl_->MarkStale();
        if (!failure) failure = std::move(r.error());
        continue;
      }
      for (size_t k = 0; k < idx.size(); ++k) {
        // Replies come in the order sent, so reply k answers command idx[k].
        Reply& reply = (*r)[k];
        if (auto red = ParseRedirect(reply, (*pool)->addr())) {
          if (!red->ask) impl_->Moved(red->slot, red->addr);
          resend.emplace_back(idx[k], std::move(*red));
          continue;
        }
        results[idx[k]] = detail::ToResult(std::move(reply));
      }
    }
    // Sent after every borrowed connection went back, so a small pool is enough.
    for (auto& [i, red] : resend) results[i] = impl_->Send(cmds[i], red.addr, red.ask);
  } else {
    // One MULTI/EXEC per slot, on the slot's node.
    std::map<int, std::vector<size_t>> by_slot;
    for (size_t i = 0; i < cmds.size(); ++i) {
      // Every command is checked and grouped before the first transaction is sent, so a command
      // without a key stops the batch with nothing run.
      if (cmds[i].size() < 2) return errors::Failf("redis: a transaction command needs a key");
      by_slot[KeySlot(cmds[i][1])].push_back(i);
    }
    // Atomic only within a slot. If a later slot fails, transactions already executed for earlier
    // slots stay in effect.
    for (const auto& [slot, idx] : by_slot) {
      // All commands in the group share a slot, so the first one determines the node.
      auto owner = impl_->Route(cmds[idx.front()], 1);
      if (!owner) return errors::Fail(std::move(owner.error()));
      std::string addr = *owner;
      bool asking = false;
      for (int redirects = 0;; ++redirects) {
        auto pool = impl_->PoolFor(addr);
        if (!pool) return errors::Fail(std::move(pool.error()));
        auto conn = (*pool)->Get();
        if (!conn) {
          impl_->MarkStale();
          return errors::Fail(std::move(conn.error()));
        }
        std::vector<const Argv*> batch;
        if (asking) batch.push_back(&kAsking);
        batch.push_back(&kMulti);
        for (size_t i : idx) batch.push_back(&cmds[i]);
        batch.push_back(&kExec);
        auto r = (*conn)->RoundTrip(batch);
        if (!r) {
          impl_->MarkStale();
          return errors::Fail(std::move(r.error()));
        }
        // Dropping the ASKING reply puts MULTI at index 0 again, as the loop below and TxResults
        // expect.
        if (asking) r->erase(r->begin());
        std::optional<Redirect> red;
        // Looks only at the replies between MULTI and EXEC. For two commands the list has four
        // replies, and k takes the values 1 and 2.
        for (size_t k = 1; k + 1 < r->size() && !red; ++k) red = ParseRedirect((*r)[k], (*pool)->addr());
        // A command refused while queueing makes the server abort EXEC, so nothing in this group
        // ran and the whole group can be sent again to the new node.
        if (red) {
          if (redirects >= impl_->opts.max_redirects)
            return errors::Failf("redis: too many cluster redirects in a transaction");
          if (!red->ask) impl_->Moved(red->slot, red->addr);
          asking = red->ask;
          addr = red->addr;
          continue;
        }
        auto tr = detail::TxResults(std::move(*r), idx.size());
        if (!tr) return errors::Fail(std::move(tr.error()));
        for (size_t k = 0; k < idx.size(); ++k) results[idx[k]] = std::move((*tr)[k]);
        break;
      }
    }
  }
  // Must come before the loop below, which dereferences every entry, including those a failed node
  // would have left empty.
  if (failure) return errors::Fail(std::move(*failure));
  std::vector<Result<Reply>> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

Status ClusterClient::Ping() {
  // Has no key, so it reaches only the first master; success says nothing about the other nodes.
  auto r = Do({"PING"}, -1);
  if (!r) return errors::Fail(std::move(r.error()));
  return {};
}

Status ClusterClient::Close() {
  std::unordered_map<std::string, std::shared_ptr<detail::Pool>> pools;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return errors::Fail(detail::ClosedError());
    impl_->closed = true;
    // The pools are taken out under mu and closed after it is released. With closed set, PoolFor
    // cannot add new ones, and a second Close returns the closed error.
    pools.swap(impl_->pools);
  }
  for (auto& [addr, p] : pools) p->Close();
  return {};
}

Status ClusterClient::ReloadSlots() {
  // Waits for a reload in progress, then reads the map again even if it is fresh.
  std::lock_guard<std::mutex> rl(impl_->reload_mu);
  return impl_->Reload();
}

// Answers from the cached map without contacting a node. Empty when no map has been read or the
// slot has no owner.
std::string ClusterClient::NodeOf(std::string_view key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->map) return "";
  const std::string* owner = impl_->map->OwnerOf(KeySlot(key));
  return owner ? *owner : "";
}

Result<Reply> detail::DoKeyed(ClusterClient& c, const Argv& argv, int keyIndex) {
  // A script without keys may run on any master.
  return c.Do(argv, static_cast<size_t>(keyIndex) < argv.size() ? keyIndex : -1);
}

Status detail::PostKeyed(ClusterClient& c, const std::vector<Argv>& cmds, int keyIndex) {
  // A redirect must be followed, so each reply is waited for. One failure
  // does not keep the others from being sent; the first is returned.
  Status first;
  for (const auto& argv : cmds) {
    auto r = detail::DoKeyed(c, argv, keyIndex);
    // A default Status is a success, so first is overwritten only by the first failure.
    if (!r && first) first = errors::Fail(std::move(r.error()));
  }
  return first;
}

// DEL or EXISTS over keys of several slots: one command per slot, counts added.
Result<int64_t> detail::CountKeys(ClusterClient& c, std::string_view cmd, const std::vector<std::string>& keys) {
  // With no keys there is no slot to choose, so the bare command goes to the first master and its
  // reply decides the result.
  if (keys.empty()) return detail::AsInt(c.Do(detail::KeysArgs(cmd, keys), -1));
  std::vector<std::pair<uint16_t, Argv>> groups;
  for (const auto& k : keys) {
    uint16_t slot = KeySlot(k);
    // Grouping by slot, not by node, is needed because the server rejects a command whose keys
    // span slots. For DEL of "{a}1", "b" and "{a}2", one command carries the two {a} keys and
    // another carries "b"; if all exist, 2 + 1 gives 3.
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == slot; });
    if (it == groups.end()) {
      groups.emplace_back(slot, Argv{std::string(cmd)});
      it = std::prev(groups.end());
    }
    it->second.push_back(k);
  }
  int64_t total = 0;
  for (const auto& [slot, argv] : groups) {
    auto n = detail::AsInt(c.Do(argv));
    // The count so far is lost on an error, although the commands for earlier slots have already
    // run.
    if (!n) return errors::Fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

}  // namespace service::redisdb
