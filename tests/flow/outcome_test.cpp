// The job-outcome table: complete, read by the pipeline as written, and the
// same as the operator's reference in docs/configuration.md.
#include "service/flow/internal/outcome.h"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace flow = service::flow;
namespace errors = service::errors;
using errors::Kind;

TEST(OutcomeTableTest, EveryStepAndCauseHasExactlyOneRow) {
  const flow::Step steps[] = {flow::Step::kDecode, flow::Step::kTemplates, flow::Step::kHandler,
                              flow::Step::kComplete, flow::Step::kFail};
  const flow::Cause causes[] = {flow::Cause::kInput, flow::Cause::kInfrastructure, flow::Cause::kBackPressure,
                                flow::Cause::kGone};
  std::set<std::pair<flow::Step, flow::Cause>> seen;
  for (const auto& row : flow::OutcomeTable()) {
    EXPECT_TRUE(seen.insert({row.step, row.cause}).second)
        << flow::StepName(row.step) << "/" << flow::CauseName(row.cause) << " twice";
  }
  for (auto step : steps) {
    for (auto cause : causes) {
      EXPECT_TRUE(seen.contains({step, cause})) << flow::StepName(step) << "/" << flow::CauseName(cause) << " missing";
    }
  }
}

// The rules that mend lost work and spent retries, row by row.
TEST(OutcomeTableTest, KindsDecideTheAction) {
  struct Row {
    flow::Step step;
    Kind kind;
    flow::Action action;
  };
  const Row rows[] = {
      {flow::Step::kDecode, Kind::kPlain, flow::Action::kFail},
      {flow::Step::kTemplates, Kind::kJobLimit, flow::Action::kFail},       // a script past its time limit
      {flow::Step::kTemplates, Kind::kOutOfMemory, flow::Action::kFail},    // a script past its memory bound
      {flow::Step::kTemplates, Kind::kTimeout, flow::Action::kFailBackOff}, // a record lookup that timed out
      {flow::Step::kTemplates, Kind::kInfrastructure, flow::Action::kFailBackOff},
      {flow::Step::kHandler, Kind::kStack, flow::Action::kFail},            // a refused write (4xx)
      {flow::Step::kHandler, Kind::kRedisNil, flow::Action::kFail},         // the project has no token
      {flow::Step::kHandler, Kind::kInfrastructure, flow::Action::kFailBackOff},
      {flow::Step::kHandler, Kind::kUnknownOutcome, flow::Action::kFailBackOff},
      {flow::Step::kHandler, Kind::kTimeout, flow::Action::kFailBackOff},
      {flow::Step::kHandler, Kind::kNotFound, flow::Action::kFail},         // a handler's own "not found"
      {flow::Step::kComplete, Kind::kBackPressure, flow::Action::kRetryReport},
      {flow::Step::kComplete, Kind::kNotFound, flow::Action::kDrop},
      {flow::Step::kComplete, Kind::kPlain, flow::Action::kFail},
      {flow::Step::kFail, Kind::kBackPressure, flow::Action::kRetryReport},
      {flow::Step::kFail, Kind::kNotFound, flow::Action::kDrop},
      {flow::Step::kFail, Kind::kTimeout, flow::Action::kLeave},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(flow::Decide(r.step, flow::CauseOf(errors::Error("x", r.kind))), r.action)
        << flow::StepName(r.step) << " kind " << static_cast<int>(r.kind);
  }
}

TEST(OutcomeTableTest, BackOffIsTheSettingRaisedToWhatTheFailureAsks) {
  using std::chrono::milliseconds;
  const errors::Error plain("x", Kind::kInfrastructure);
  const errors::Error kept = errors::RetryAfter(errors::Error("x", Kind::kUnknownOutcome), milliseconds(65000));
  EXPECT_EQ(flow::RetryBackOff(flow::Action::kFail, kept, milliseconds(10000)), milliseconds(0));
  EXPECT_EQ(flow::RetryBackOff(flow::Action::kFailBackOff, plain, milliseconds(10000)), milliseconds(10000));
  EXPECT_EQ(flow::RetryBackOff(flow::Action::kFailBackOff, kept, milliseconds(10000)), milliseconds(65000));
  EXPECT_EQ(flow::RetryBackOff(flow::Action::kFailBackOff, kept, milliseconds(90000)), milliseconds(90000));
  // A prefix keeps both the kind and the wait.
  const errors::Error wrapped = errors::Wrap(kept, "处理结果错误,");
  EXPECT_EQ(flow::CauseOf(wrapped), flow::Cause::kInfrastructure);
  EXPECT_EQ(wrapped.retryAfter(), milliseconds(65000));
}

// docs/configuration.md lists the table; each of its rows must be the
// code's, and every row of the code's must be there.
TEST(OutcomeTableTest, OperatorsReferenceMatchesTheCode) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const size_t section = doc.find("## Job outcomes\n");
  ASSERT_NE(section, std::string::npos) << "no \"## Job outcomes\" section";
  const size_t end = doc.find("\n## ", section + 1);
  const std::string body = doc.substr(section, end == std::string::npos ? std::string::npos : end - section);
  size_t rows = 0;
  // A row of the table: a backticked step, then a backticked cause.
  for (size_t at = body.find("\n| `"); at != std::string::npos; at = body.find("\n| `", at + 1)) {
    const std::string line = body.substr(at + 1, body.find('\n', at + 1) - at - 1);
    if (line.find("` | `") != std::string::npos) ++rows;
  }
  EXPECT_EQ(rows, flow::OutcomeTable().size()) << "the documented table has another number of rows";
  for (const auto& row : flow::OutcomeTable()) {
    const std::string line = fmt::format("| `{}` | `{}` | {} |", flow::StepName(row.step), flow::CauseName(row.cause),
                                         flow::ActionName(row.action));
    EXPECT_NE(body.find(line), std::string::npos) << "missing from the docs: " << line;
  }
}

}  // namespace
