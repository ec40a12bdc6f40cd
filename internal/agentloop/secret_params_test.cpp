#include "internal/agentloop/secret_params.h"

#include <gtest/gtest.h>

#include "internal/agentloop/graph.h"

namespace tessivane::agentloop {
namespace {

TEST(SecretParams, LiteralCredentialsAreMaskedWhereverANodeIsWritten) {
  Node n{.ID = "g", .Kind = "test"};
  n.Spec = nlohmann::json::parse(R"({"validator":{"type":"guardian","params":{
      "url":"https://eval.example","token":"sk-live-123","api_key":"env:EVAL_KEY",
      "headers":[{"X-Api-Key":"abc","name":"n"}],"password":"","monkey":"banana"}}})");
  const std::string written = snapshotNodeJSON(n);
  EXPECT_EQ(written.find("sk-live-123"), std::string::npos) << written;
  EXPECT_EQ(written.find("abc"), std::string::npos) << written;
  const auto j = nlohmann::json::parse(written);
  const auto& p = j["spec"]["validator"]["params"];
  EXPECT_EQ(p["token"], "[REDACTED]");
  EXPECT_EQ(p["api_key"], "env:EVAL_KEY");  // a reference is not a secret
  EXPECT_EQ(p["headers"][0]["X-Api-Key"], "[REDACTED]");
  EXPECT_EQ(p["headers"][0]["name"], "n");
  EXPECT_EQ(p["password"], "");
  EXPECT_EQ(p["monkey"], "banana");
  EXPECT_EQ(p["url"], "https://eval.example");
  // The node itself keeps its parameters.
  EXPECT_EQ(n.Spec["validator"]["params"]["token"], "sk-live-123");
}

}  // namespace
}  // namespace tessivane::agentloop
