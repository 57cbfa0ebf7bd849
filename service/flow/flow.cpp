#include "service/flow/flow.h"

#include "service/flow/template.h"
#include "service/flow/variable.h"
#include "service/logger/logger.h"

namespace service::flow {

namespace {

using errors::Error;
using errors::Status;

Status Failed(std::string message) { return std::unexpected(Error(std::move(message))); }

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

Status flowHandler(std::chrono::milliseconds reportTimeout, zeebe::JobClient& client, const zeebe::Job* job,
                   api::Client& apiClient, const Handler& handler) {
  static const zeebe::Job kNoJob;
  const zeebe::Job& j = job ? *job : kNoJob;
  const std::string& processId = j.bpmnprocessid();

  // 1. The job key.
  const int64_t key = j.key();

  // 2. The custom headers: a JSON object of texts.
  auto headers = json::Parse(j.customheaders());
  if (!headers) return Failed("获取header错误," + headers.error().message());
  if (!headers->is_object()) {
    return Failed("获取header错误," + json::TypeError(*headers, "", "map[string]string").message());
  }
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string() && !value.is_null()) {
      return Failed("获取header错误," + json::TypeError(value, name, "string").message());
    }
  }

  // 3. The task configuration.
  auto config = headers->find("config");
  if (config == headers->end()) return Failed("未找到配置字段");
  const std::string conf = config->is_string() ? config->get<std::string>() : std::string();

  // 4.
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("流程 [{}] 头数据: {}", processId, Readable(*headers));
  }

  // 5. The flow's variables.
  auto variables = json::Parse(j.variables());
  if (!variables) return Failed("获取变量错误," + variables.error().message());
  if (variables->is_null()) *variables = json::Value::object();
  if (!variables->is_object()) {
    return Failed("获取变量错误," + json::TypeError(*variables, "", "map[string]interface {}").message());
  }

  // 6.
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("流程 [{}] 变量数据: {}", processId, Readable(*variables));
  }

  // 7. The variables document that every lookup reads.
  auto document = Document::FromValue(*variables);
  if (!document) return std::unexpected(document.error());

  // 8. The project.
  JsonValue project = document->Get("#project");
  if (!project.exists()) return Failed("未找到项目ID");
  const std::string projectID = project.Text();

  // 9. The configuration as JSON.
  auto data = json::Parse(conf);
  if (!data) return Failed("转换配置信息错误," + data.error().message());

  // 10. Templates.
  if (auto s = ConvertVariableInPlace(apiClient, *document, *data); !s) {
    return Failed("变量替换错误," + s.error().message());
  }

  // 11.
  if (logger::Enabled(logger::kDebug)) logger::Debugf("处理后的数据: {}", Readable(*data));

  // 12. The task's own step.
  auto result = handler(projectID, *data);
  if (!result) return Failed("处理结果错误," + result.error().message());

  // 13. A non-empty result goes into the variables under the element id.
  if (result->has_value() && (*result)->is_object() && !(*result)->empty()) {
    (*variables)[j.elementid()] = std::move(**result);
  }

  // 14. The completion carries all variables.
  auto body = json::Marshal(*variables);
  if (!body) return Failed("创建请求错误," + body.error().message());

  // 15. Report. The time limit starts now, after the handler's work.
  auto deadline = std::chrono::steady_clock::now() + reportTimeout;
  if (auto s = client.CompleteJob(key, *body, deadline); !s) return Failed("发请求错误," + s.error().message());
  return {};
}

void Flow(std::chrono::milliseconds reportTimeout, zeebe::JobClient& client, const zeebe::Job* job,
          api::Client& apiClient, const Handler& handler) {
  const std::string processId = job ? job->bpmnprocessid() : std::string();
  auto status = flowHandler(reportTimeout, client, job, apiClient, handler);
  if (status) {
    logger::Debugf("执行任务 [{}] 成功", processId);
    return;
  }
  const std::string& message = status.error().message();
  logger::Errorf("流程 [{}] {}", processId, message);
  auto deadline = std::chrono::steady_clock::now() + reportTimeout;
  if (auto f = zeebe::FailJob(deadline, client, job, message); !f) {
    logger::Errorf("流程 [{}] 失败请求错误,{}", processId, f.error().message());
  }
}

}  // namespace service::flow
