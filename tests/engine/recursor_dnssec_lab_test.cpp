// The chain of trust against the signed lab: zones signed at test time by
// BIND's dnssec-keygen and dnssec-signzone (scripts/make-signed-lab.sh) and
// served by NSD on loopback, the lab's root key as the engine's anchor.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/resolution_budget.hpp"
#include "support/record_text.hpp"
#include "support/signed_lab.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

constexpr UpstreamEngine kUpstream{.timeout_ms = 2000, .attempts = 1, .tcp_fallback = true};

struct LabCase {
  const char* name;
  const char* qname;
  const char* expected;  // "secure", "insecure" or an error name
};

// One lab for every case: signing it takes seconds (RSA keys), so the cases
// run as one test rather than one process each.
const LabCase kCases[] = {
    {"rsasha256", "www.alg8.test", "secure"},
    {"rsasha512_ds_sha384", "www.alg10.test", "secure"},
    {"ecdsa_p256", "www.alg13.test", "secure"},
    {"ecdsa_p384_ds_sha384", "www.alg14.test", "secure"},
    {"ed25519", "www.alg15.test", "secure"},
    {"cname_across_two_signed_zones", "cname.alg13.test", "secure"},
    // Expansions of a signed wildcard verify, but without a check that no
    // closer name exists (RFC 4035 5.3.4) they are not proven.
    {"signed_wildcard", "Some-New-Name.wild.test", "insecure"},
    {"signed_wildcard_two_labels_down", "a.b.wild.test", "insecure"},
    {"signed_cname_to_an_a_served_without_its_rrsig", "stripped.alg13.test", "insecure"},
    // RFC 6840 5.2: a zone whose DS names only algorithms not implemented here.
    {"ed448_under_a_signed_parent", "www.ed448.test", "insecure"},
    {"unsigned_delegation", "www.unsigned.test", "insecure"},
    {"unsigned_cname_into_a_signed_zone", "alias.unsigned.test", "insecure"},
    {"signer_below_a_cut_that_is_no_delegation", "www.inner.nocut.test", "insecure"},
    {"corrupted_signature", "www.badsig.test", "DnssecBogus"},
    {"expired_signatures", "www.expired.test", "DnssecBogus"},
    {"ds_matching_no_key", "www.nokey.test", "DnssecBogus"},
};

class SignedLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = std::make_unique<test::SignedLab>(std::string(TEST_SOURCE_DIR) + "/../scripts/make-signed-lab.sh");
  }
  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override {
    ASSERT_EQ(lab_->error(), "");
    ASSERT_TRUE(recursor_.init(IoContext(), lab_->recursorSettings(), true));
  }
  void TearDown() override { recursor_.deinit(); }

  std::string outcome(const Result<ResolveResult>& result) {
    if (!result) return std::string(errorName(result.error()));
    if (result->rcode != RCode::no_error || result->answer_count == 0) return "no answer";
    return result->validated ? "secure" : "insecure";
  }

  static inline std::unique_ptr<test::SignedLab> lab_;
  Recursor recursor_;
};

TEST_F(SignedLabTest, VerdictOfEveryCase) {
  for (const LabCase& c : kCases) {
    auto result = recursor_.resolveWithTransport(kUpstream, test::dnsName(c.qname), QType::a);
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    if (result) {
      EXPECT_EQ((result->packet[3] & 0x20) != 0, result->validated) << c.name << ": AD exactly when validated";
    }
  }
}

// The chain of 10 signed CNAMEs: NSD answers the first name with the whole
// chain and each link is asked in turn; the one zone's keys are fetched and
// checked once for the question, so the chain from a cold cache stays within
// half of each allowance.
TEST_F(SignedLabTest, ChainOfTenCnamesValidatesWithinHalfTheAllowances) {
  ResolutionBudget budget;
  auto result = recursor_.resolveFromNetworkWithPolicy(kUpstream, test::dnsName("c1.chain.test"), QType::a, 0,
                                                       ResolutionPolicy{}, &budget);
  std::cout << "[ figures  ] chain of 10 CNAMEs: " << budget.used() << " exchanges, " << budget.verificationsUsed()
            << " signature checks\n";
  ASSERT_EQ(outcome(result), "secure");
  EXPECT_LE(budget.verificationsUsed(), ResolutionBudget::kDefaultVerifications / 2);
  EXPECT_LE(budget.used(), ResolutionBudget::kDefaultExchanges / 2);
}

// The CNAME of alg13.test. and the A of alg15.test. come from two exchanges;
// each goes out with its RRSIG, so that a client that validates can check the
// chain. So does a CNAME before a negative answer: DS is asked of the parent
// side of the target's name, which has no such RRset.
TEST_F(SignedLabTest, CnameAcrossZonesGoesOutWithItsSignatures) {
  auto positive = recursor_.resolveWithTransport(kUpstream, test::dnsName("cname.alg13.test"), QType::a);
  ASSERT_EQ(outcome(positive), "secure");
  const std::vector<std::string> answer = test::sectionOf(positive->packet, Section::answer);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[0], "cname.alg13.test. 5 www.alg15.test.");
  EXPECT_EQ(answer[1], "cname.alg13.test. 46 5");
  EXPECT_EQ(answer[2].substr(0, answer[2].rfind(' ')), "www.alg15.test. 1");
  EXPECT_EQ(answer[3], "www.alg15.test. 46 1");

  auto negative = recursor_.resolveWithTransport(kUpstream, test::dnsName("cname.alg13.test"), QType::ds);
  ASSERT_TRUE(negative) << errorName(negative.error());
  EXPECT_EQ(negative->rcode, RCode::no_error);
  EXPECT_EQ(test::sectionOf(negative->packet, Section::answer),
            (std::vector<std::string>{"cname.alg13.test. 5 www.alg15.test.", "cname.alg13.test. 46 5"}));
}

}  // namespace
}  // namespace dns
