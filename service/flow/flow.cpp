#include "service/flow/flow.h"

#include <fmt/format.h>

#include "service/errors/quote.h"
#include "service/flow/internal/outcome.h"
#include "service/flow/script.h"
#include "service/flow/script_helper.h"
#include "service/flow/template.h"
#include "service/flow/variable.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace service::flow {

namespace {

using errors::Error;
using errors::Status;

Status Failed(std::string message) { return std::unexpected(Error(std::move(message))); }
// A step's failure: its prefix before the cause, whose kind (a time limit,
// say) it keeps.
Status Failed(std::string_view prefix, Error cause) { return std::unexpected(errors::Wrap(std::move(cause), prefix)); }

// The job's text fields travel as bytes; a field that is not UTF-8 fails this
// job alone, naming the first bad byte rather than quoting it.
std::optional<std::string> NotUtf8(std::string_view text) {
  size_t at = json::InvalidUtf8At(text);
  if (at == std::string_view::npos) return std::nullopt;
  return fmt::format("invalid UTF-8 at byte {} of {}", at, text.size());
}

void AppendReadable(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      return;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendReadable(out, e);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendReadable(out, e);
      }
      out += ']';
      return;
    }
    default: {
      auto text = json::Marshal(v);
      out += text ? *text : "?";
    }
  }
}

}  // namespace

std::string Readable(const json::Value& v) {
  std::string out;
  AppendReadable(out, v);
  return out;
}

Status RunSteps(api::Client& apiClient, const zeebe::Job& j, const Handler& handler, Steps& out,
                const DecodeBudget& limits) {
  const std::string& processId = j.bpmnprocessid();
  // One allowance for all the job decodes: its variables, then its scripts'
  // results.
  json::Budget budget(limits.values, limits.bytes);
  JobBudgetScope scripts(budget);
  struct Tally {
    const json::Budget& budget;
    uint64_t& bytes;
    ~Tally() { bytes = budget.bytes(); }
  } tally{budget, out.decodedBytes};

  // The custom headers: a JSON object of texts.
  out.step = "headers";
  if (auto bad = NotUtf8(j.customheaders())) return Failed("获取header错误," + *bad);
  auto headers = json::Parse(j.customheaders());
  if (!headers) return Failed("获取header错误,", std::move(headers.error()));
  if (!headers->is_object()) {
    return Failed("获取header错误," + json::TypeError(*headers, "", "map[string]string").message());
  }
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string() && !value.is_null()) {
      return Failed("获取header错误," + json::TypeError(value, name, "string").message());
    }
  }

  // The task configuration.
  auto config = headers->find("config");
  if (config == headers->end()) return Failed("未找到配置字段");
  const std::string conf = config->is_string() ? config->get<std::string>() : std::string();

  // The headers, in the debug log only.
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("流程 [{}] 头数据: {}", processId, errors::Cut(Readable(*headers)));
  }

  // The flow's variables.
  out.step = "variables";
  if (auto bad = NotUtf8(j.variables())) return Failed("获取变量错误," + *bad);
  auto variables = json::Parse(j.variables(), budget);
  if (!variables) return Failed("获取变量错误,", std::move(variables.error()));
  if (variables->is_null()) *variables = json::Value::object();
  if (!variables->is_object()) {
    return Failed("获取变量错误," + json::TypeError(*variables, "", "map[string]interface {}").message());
  }

  // The variables, in the debug log only.
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("流程 [{}] 变量数据: {}", processId, errors::Cut(Readable(*variables)));
  }

  // The variables document that every lookup reads.
  auto document = Document::FromValue(*variables);
  if (!document) return std::unexpected(document.error());
  out.variables = std::move(*variables);

  // The project.
  out.step = "project";
  JsonValue project = document->Get("#project");
  if (!project.exists()) return Failed("未找到项目ID");
  out.projectID = project.Text();

  // The configuration as JSON.
  out.step = "configuration";
  auto data = json::Parse(conf);
  if (!data) return Failed("转换配置信息错误,", std::move(data.error()));

  // Templates.
  metrics::JobStage(metrics::Stage::kTemplate);
  out.step = "templates";
  if (auto s = ConvertVariableInPlace(apiClient, *document, *data, &out.failedTemplate); !s) {
    return Failed("变量替换错误,", std::move(s.error()));
  }
  out.data = std::move(*data);

  // The configuration after the templates, in the debug log only.
  if (logger::Enabled(logger::kDebug))
    logger::Debugf("处理后的数据: {}", errors::Cut(Readable(*out.data)));

  // The task's own step.
  metrics::JobStage(metrics::Stage::kHandler);
  out.step = "handler";
  out.handled = true;
  errors::Result<std::optional<json::Value>> result = std::optional<json::Value>();
  try {
    result = handler(out.projectID, *out.data);
  } catch (const std::exception& e) {
    // The service's fault, not the job's: it runs again after a back-off.
    result = std::unexpected(Error(fmt::format("handler failed: {}", e.what()), errors::Kind::kInfrastructure));
  } catch (...) {
    result = std::unexpected(Error("handler failed", errors::Kind::kInfrastructure));
  }
  if (!result) return Failed("处理结果错误,", std::move(result.error()));

  // A non-empty result goes into the variables under the element id.
  if (result->has_value() && (*result)->is_object() && !(*result)->empty()) {
    out.variables[j.elementid()] = std::move(**result);
  }
  return {};
}

Status flowHandler(std::chrono::milliseconds reportTimeout, zeebe::JobClient& client,
                   const zeebe::Job* job, api::Client& apiClient, const Handler& handler,
                   std::optional<zeebe::Deadline>& reportDeadline, bool* completionSent, std::string* step,
                   const DecodeBudget& budget) {
  static const zeebe::Job kNoJob;
  const zeebe::Job& j = job ? *job : kNoJob;

  // A job that decoded much leaves the allocator's free memory behind; it
  // goes back to the system shortly after the job's values are gone (this
  // runs after `steps` is destroyed). Asked for on the answer alone, the
  // trims could run before a slow job let go of it.
  uint64_t decoded = 0;
  struct GiveBack {
    const uint64_t& bytes;
    ~GiveBack() {
      if (bytes > kLargeJobBytes) ReturnFreeMemorySoon();
    }
  } giveBack{decoded};
  Steps steps;
  auto done = RunSteps(apiClient, j, handler, steps, budget);
  decoded = steps.decodedBytes;
  if (step) *step = steps.step;
  // The report's time limit starts once the handler has returned, after its
  // work, and bounds the completion and a failure report after it together.
  if (steps.handled) reportDeadline = std::chrono::steady_clock::now() + reportTimeout;
  if (!done) return done;

  // The completion carries all variables.
  metrics::JobStage(metrics::Stage::kReport);
  auto body = json::Marshal(steps.variables);
  if (!body) return Failed("创建请求错误,", std::move(body.error()));

  // Report, within the deadline set after the handler's work. A job the
  // gateway no longer knows keeps that kind: there is nothing to fail.
  if (completionSent) *completionSent = true;
  auto sent = SendReport(Step::kComplete, *reportDeadline,
                         [&] { return client.CompleteJob(j.key(), *body, *reportDeadline); });
  if (!sent) return Failed("发请求错误,", std::move(sent.error()));
  return {};
}

namespace {

Step StepOf(std::string_view step, bool completionSent) {
  if (completionSent) return Step::kComplete;
  if (step == "templates") return Step::kTemplates;
  if (step == "handler") return Step::kHandler;
  return Step::kDecode;
}

}  // namespace

void Flow(std::chrono::milliseconds reportTimeout, zeebe::JobClient& client, const zeebe::Job* job,
          api::Client& apiClient, const Handler& handler, const FlowSettings& settings) {
  const auto started = metrics::JobStarted();
  const std::string processId = job ? job->bpmnprocessid() : std::string();
  // The job's tenant, as a field of its records and a label of its failure;
  // none on a cluster without tenants.
  const std::string tenantId = job ? job->tenantid() : std::string();
  logger::Fields tenantField;
  if (!tenantId.empty()) tenantField.emplace_back("tenantId", tenantId);
  const logger::Fields* fields = tenantField.empty() ? nullptr : &tenantField;
  std::optional<zeebe::Deadline> deadline;
  bool completionSent = false;
  std::string step;
  auto status =
      flowHandler(reportTimeout, client, job, apiClient, handler, deadline, &completionSent, &step, settings.budget);
  if (status) {
    logger::detail::Logf(logger::kDebug, fields, "执行任务 [{}] 成功", processId);
    metrics::JobFinished(started, true, tenantId);
    return;
  }
  // A failure before the handler ran starts the limit now. After a completion
  // that ran out of time the limit has passed, so no failure report goes out:
  // the gateway may have applied the completion, and a failure would take a
  // retry from a job whose work is done.
  if (!deadline) deadline = std::chrono::steady_clock::now() + reportTimeout;
  const int64_t key = job ? job->key() : 0;
  const Action action = Decide(StepOf(step, completionSent), CauseOf(status.error()));
  if (action == Action::kDrop) {
    logger::detail::Logf(logger::kWarning, fields, "流程 [{}] job {} was not found at the gateway (taken over after its timeout, or cancelled); "
                  "its completion is dropped: {}",
                  processId, key, errors::Cut(status.error().message()));
    metrics::JobNotFound(metrics::JobCommand::kComplete);
    metrics::JobFinished(started, false, tenantId);
    return;
  }
  // The gateway refuses oversized messages; the log record quotes the same text.
  const std::string message = errors::Cut(status.error().message());
  logger::detail::Logf(logger::kError, fields, "流程 [{}] {}", processId, message);
  const std::chrono::milliseconds backOff = RetryBackOff(action, status.error(), settings.retryBackOff);
  auto failed = SendReport(Step::kFail, *deadline, [&] { return zeebe::FailJob(*deadline, client, job, message, backOff); });
  if (!failed) {
    if (Decide(Step::kFail, CauseOf(failed.error())) == Action::kDrop) {
      logger::detail::Logf(logger::kWarning, fields, "流程 [{}] job {} was not found at the gateway (taken over after its timeout, or cancelled); "
                    "its failure is dropped: {}",
                    processId, key, errors::Cut(failed.error().message()));
      metrics::JobNotFound(metrics::JobCommand::kFail);
    } else {
      logger::detail::Logf(logger::kError, fields, "流程 [{}] 失败请求错误,{}", processId, errors::Cut(failed.error().message()));
    }
  }
  metrics::JobFinished(started, false, tenantId);
}

}  // namespace service::flow
