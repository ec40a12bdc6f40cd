#include "internal/connect/connect.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>

#include "internal/base/http_server.h"

namespace tessivane::connect {
namespace {

using google::protobuf::StringValue;

std::string gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

base::ServerResponse protoReply(const std::string& text, bool compress = false) {
  StringValue v;
  v.set_value(text);
  base::ServerResponse r;
  r.headers.Set("Content-Type", "application/proto");
  r.headers.Set("Trailer-Stage", "done");
  r.body = v.SerializeAsString();
  if (compress) {
    r.body = gzip(r.body);
    r.headers.Set("Content-Encoding", "gzip");
  }
  return r;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("POST", "/echo.v1.Echo/Say", [this](const base::ServerRequest& req) {
      last_ = req;
      StringValue in;
      in.ParseFromString(req.body);
      return protoReply("echo:" + in.value());
    });
    server_.Handle("POST", "/echo.v1.Echo/Gzip",
                   [](const base::ServerRequest&) { return protoReply("compressed", true); });
    server_.Handle("POST", "/echo.v1.Echo/Fail", [](const base::ServerRequest&) {
      base::ServerResponse r;
      r.status = 501;
      r.headers.Set("Content-Type", "application/json");
      r.body = R"({"code":"unimplemented","message":"no batch deletes here"})";
      return r;
    });
    server_.Handle("POST", "/echo.v1.Echo/Busy", [](const base::ServerRequest&) {
      base::ServerResponse r;
      r.status = 429;
      r.headers.Set("Content-Type", "text/plain");
      r.body = "slow down";
      return r;
    });
    ASSERT_TRUE(server_.Start());
    http_ = NewHTTPClient(std::make_shared<base::HttpClient>(), std::chrono::seconds(10));
  }

  UnaryCaller caller(const std::string& proc, ClientOptions opts = {}) {
    return UnaryCaller(http_, server_.url() + "//", proc, std::move(opts));
  }

  base::HttpServer server_;
  std::shared_ptr<HTTPClient> http_;
  base::ServerRequest last_;
};

TEST_F(ConnectTest, UnaryCallSpeaksTheWireAndRunsInterceptorsInOrder) {
  std::vector<std::string> order;
  ClientOptions opts;
  opts.interceptors.push_back([&](const base::Context& ctx, const CallSpec& spec,
                                  base::HttpHeaders& h, const UnaryNext& next) {
    order.push_back("outer:" + spec.procedure);
    h.Set("Authorization", "Bearer t");
    return next(ctx, h);
  });
  opts.interceptors.push_back(
      [&](const base::Context& ctx, const CallSpec&, base::HttpHeaders& h, const UnaryNext& next) {
        order.push_back("inner");
        return next(ctx, h);
      });
  auto c = caller("/echo.v1.Echo/Say", opts);
  EXPECT_EQ(c.url(), server_.url() + "/echo.v1.Echo/Say");

  Request<StringValue> req;
  req.msg.set_value("hi");
  req.header.Set("X-Extra", "1");
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto resp = c.CallUnary<StringValue, StringValue>(ctx, req);
  cancel();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->msg.value(), "echo:hi");
  EXPECT_EQ(resp->trailer.GetOr("Stage"), "done");
  EXPECT_FALSE(resp->header.Has("Trailer-Stage"));
  EXPECT_EQ((std::vector<std::string>{"outer:/echo.v1.Echo/Say", "inner"}), order);

  EXPECT_EQ(last_.headers.GetOr("Content-Type"), "application/proto");
  EXPECT_EQ(last_.headers.GetOr("Connect-Protocol-Version"), "1");
  EXPECT_EQ(last_.headers.GetOr("Authorization"), "Bearer t");
  EXPECT_EQ(last_.headers.GetOr("X-Extra"), "1");
  EXPECT_TRUE(last_.headers.Has("Connect-Timeout-Ms"));
}

TEST_F(ConnectTest, GzipRepliesAreInflated) {
  auto resp = caller("/echo.v1.Echo/Gzip")
                  .CallUnary<StringValue, StringValue>(base::Context::Background(), {});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->msg.value(), "compressed");
}

TEST_F(ConnectTest, ErrorsCarryCodes) {
  struct Case {
    std::string proc;
    Code code;
    std::string text;
  } cases[] = {
      {"/echo.v1.Echo/Fail", Code::kUnimplemented, "unimplemented: no batch deletes here"},
      {"/echo.v1.Echo/Busy", Code::kUnavailable, "unavailable: HTTP status 429 Too Many Requests"},
      {"/echo.v1.Echo/Missing", Code::kUnimplemented, "unimplemented: HTTP status 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto resp = caller(c.proc).CallUnary<StringValue, StringValue>(base::Context::Background(), {});
    ASSERT_FALSE(resp) << c.proc;
    EXPECT_EQ(CodeOf(resp.error()), c.code) << c.proc;
    EXPECT_EQ(resp.error().message(), c.text);
  }
}

TEST_F(ConnectTest, TransportFailuresAndCancellation) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto resp = caller("/echo.v1.Echo/Say").CallUnary<StringValue, StringValue>(ctx, {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kCanceled);
  EXPECT_TRUE(resp.error().Is(base::ContextCanceled()));

  std::string url = server_.url();
  server_.Stop();
  UnaryCaller gone(http_, url, "/echo.v1.Echo/Say");
  auto r2 = gone.CallUnary<StringValue, StringValue>(base::Context::Background(), {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(CodeOf(r2.error()), Code::kUnavailable);
  EXPECT_TRUE(r2.error().message().starts_with("unavailable: ")) << r2.error().message();
}

TEST(ConnectCodes, NamesRoundTrip) {
  for (int i = 0; i <= 16; ++i) {
    auto c = static_cast<Code>(i);
    EXPECT_EQ(CodeFromName(CodeName(c)), c);
  }
  EXPECT_EQ(CodeName(Code::kUnimplemented), "unimplemented");
  EXPECT_FALSE(CodeFromName("nope"));
  EXPECT_EQ(NewError(Code::kNotFound, "").message(), "not_found");
  EXPECT_EQ(CodeOf(base::Error("plain")), Code::kUnknown);
}

}  // namespace
}  // namespace tessivane::connect
