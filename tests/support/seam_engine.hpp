// A validating engine behind the upstream seam, for tests whose canned
// servers answer the root at 192.0.2.1: initialised on construction, given
// back when it goes.
//
//   test::SeamEngine engine(clock, canned, root_key.dnskey());
//   ASSERT_TRUE(engine.initialised());
//   auto answer = engine->resolveWithTransport(upstream, name, QType::a);
#pragma once

#include <array>
#include <string_view>

#include "base/io.hpp"
#include "codec/rdata/dnssec.hpp"
#include "engine/recursor.hpp"
#include "engine/upstream_exchange.hpp"

namespace dns::test {

class SeamEngine {
 public:
  static constexpr std::array<std::string_view, 1> kRootHints = {"192.0.2.1"};

  // `clock`, `exchange` and the key bytes of `anchor` must outlive the engine.
  SeamEngine(const Clock& clock, UpstreamExchange& exchange, const DNSKEY& anchor)
      : initialised_(recursor_
                         .init(IoContext(clock),
                               {.root_hints = kRootHints, .nameserver_port = 53, .root_ksk = anchor,
                                .exchange = &exchange},
                               true)
                         .has_value()) {}
  ~SeamEngine() {
    if (initialised_) recursor_.deinit();
  }
  SeamEngine(const SeamEngine&) = delete;
  SeamEngine& operator=(const SeamEngine&) = delete;

  bool initialised() const { return initialised_; }
  Recursor& operator*() { return recursor_; }
  Recursor* operator->() { return &recursor_; }

 private:
  Recursor recursor_;
  bool initialised_;
};

}  // namespace dns::test
