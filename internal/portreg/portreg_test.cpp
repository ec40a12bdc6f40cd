#include "internal/portreg/portreg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"

namespace tessivane::portreg {
namespace {

struct Home {
  base::TempDir tmp;
  base::FakeSystem sys;
  Home() { sys.env.Set("TESSIVANE_HOME", tmp.path()); }
  std::string Path(const std::string& name) const { return tmp.Join("backends/" + name); }
};

TEST(PortRegTest, Keys) {
  const std::string long_id(41, 'w');
  struct {
    const char* role;
    std::string window;
    std::string want;
  } cases[] = {
      {"dev-server", "", "dev_server"},
      {" gateway ", "  ", "gateway"},
      {"a.b/c", "", "a_b_c"},
      {"café", "", "caf_"},
      {"日本-x", "", "___x"},
      {"a\xff\xfe\x62", "", "a__b"},  // each invalid byte is one character ("\x62" is b)
      {"", "", "backend"},
      {"dev-server", "w_12-ab", "dev_server-w_12-ab"},
      {"dev-server", "w 1", "dev_server-79734c27f3a0"},
      {"dev-server", long_id, "dev_server-94e3d92e6aae"},
      {"dev-server", std::string(40, 'w'), "dev_server-" + std::string(40, 'w')},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::key(c.role, c.window), c.want) << c.role;
}

TEST(PortRegTest, PublishFillsDefaults) {
  Home h;
  ASSERT_TRUE(Publish({.Role = "gateway", .Port = 8731, .APIPath = "/v1"}, h.sys));
  const std::string path = h.Path("gateway.json");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(*text,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"role\": \"gateway\",\n"
            "  \"pid\": " +
                pid +
                ",\n"
                "  \"scheme\": \"http\",\n"
                "  \"host\": \"127.0.0.1\",\n"
                "  \"port\": 8731,\n"
                "  \"baseUrl\": \"http://127.0.0.1:8731\",\n"
                "  \"apiPath\": \"/v1\",\n"
                "  \"healthUrl\": \"http://127.0.0.1:8731/healthz\"\n"
                "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto err = Publish({.Role = "   "}, h.sys);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "portreg: record needs a role");

  ASSERT_TRUE(Remove("gateway", "", h.sys));
  EXPECT_FALSE(base::Exists(path));
  EXPECT_TRUE(Remove("never-published", "w1", h.sys));
}

void SetAge(const std::string& path, int seconds) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(PortRegTest, PublishReapsStaleRecords) {
  Home h;
  // A process that has exited: its pid no longer exists.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  auto rec = [](const std::string& role, int pid) {
    return base::Json{{"schemaVersion", 1}, {"role", role}, {"pid", pid}, {"port", 1}}.dump();
  };
  h.tmp.Write("backends/dead.json", rec("dead", dead));
  h.tmp.Write("backends/mine.json", rec("mine", ::getpid()));
  h.tmp.Write("backends/parent.json", rec("parent", ::getppid()));
  h.tmp.Write("backends/broken.json", "{not json");
  h.tmp.Write("backends/norole.json", rec(" ", ::getpid()));
  h.tmp.Write("backends/gateway.json.123", "old temp");
  h.tmp.Write("backends/gateway.json.456", "young temp");
  h.tmp.Write("backends/notes.txt", "keep");
  ASSERT_TRUE(base::MkdirAll(h.Path("sub.json")));
  SetAge(h.Path("gateway.json.123"), 180);
  SetAge(h.Path("notes.txt"), 180);

  ASSERT_TRUE(Publish({.Role = "other", .Port = 9}, h.sys));
  EXPECT_FALSE(base::Exists(h.Path("dead.json")));
  EXPECT_FALSE(base::Exists(h.Path("broken.json")));
  EXPECT_FALSE(base::Exists(h.Path("norole.json")));
  EXPECT_FALSE(base::Exists(h.Path("gateway.json.123")));
  EXPECT_TRUE(base::Exists(h.Path("mine.json")));
  EXPECT_TRUE(base::Exists(h.Path("parent.json")));
  EXPECT_TRUE(base::Exists(h.Path("gateway.json.456")));
  EXPECT_TRUE(base::Exists(h.Path("notes.txt")));
  EXPECT_TRUE(base::IsDir(h.Path("sub.json")));
  EXPECT_TRUE(base::Exists(h.Path("other.json")));

  EXPECT_FALSE(detail::pidExists(0));
  EXPECT_FALSE(detail::pidExists(-4));
  EXPECT_TRUE(detail::pidExists(::getpid()));
}

}  // namespace
}  // namespace tessivane::portreg
