// Starting the backend: without a display, and a page's storage across runs; and the entry of
// this test program, which also serves as the second copy those tests start.
#include <sys/stat.h>

#include "gui_harness.hpp"
#include "test_support/sandbox.hpp"

using namespace gui_test;

namespace {

// ---- a second copy of this program ------------------------------------------------------------

struct ChildRun {
  int code = -1;
  std::string out, err;
};

// Runs this test program again with `args`, in the environment of this run minus `drop`.
ChildRun run_self(const std::vector<std::string>& args, const std::vector<std::string>& drop = {}) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<gchar*> argv = {self.data()};
  std::vector<std::string> copies = args;
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const std::string& name : drop)
    envp = g_environ_unsetenv(envp, name.c_str());
  ChildRun run;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                   &error)) {
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = out ? out : "";
    run.err = err ? err : "";
  } else {
    run.err = error ? error->message : "cannot start";
    if (error) g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return run;
}

TEST(GtkBackendStartTest, NoDisplayIsAClearError) {
  ChildRun run = run_self({"--driven-program"}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("cannot open a display"), std::string::npos) << run.err;
}

// The page's local storage outlives the program, also when it ends right after writing.
TEST(GtkBackendStartTest, LocalStoragePersistsAcrossRuns) {
  std::string value = "saved-" + std::to_string(getpid());
  auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "org.desk.guitest";
  // What the page stored is kept to the user: its folder made so, or narrowed when found wider.
  auto mode = [&] {
    struct stat st {};
    return ::stat(data.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ChildRun write = run_self({kStorageFlag, "write", value});
  ASSERT_EQ(write.code, 0) << write.err;
  EXPECT_EQ(mode(), 0700u);
  ::chmod(data.c_str(), 0755);
  ChildRun read = run_self({kStorageFlag, "read"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, json(value).dump() + "\n");
  EXPECT_EQ(mode(), 0700u);
}

}  // namespace

// Writes or reads one local-storage value in the test application's main page, then ends the
// way the shell does after its loop: by returning at once.
int run_storage_probe(const std::string& mode, const std::string& value) {
  harness().backend = desk::gtk::make_backend();
  auto built = make_builder().build(make_definition(), harness().backend);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 1;
  }
  if (!wait_for_page("main")) return 2;
  JsResult r = mode == "write"
                   ? run_js("main", "localStorage.setItem('probe', " + json(value).dump() + "); return true;")
                   : run_js("main", "return localStorage.getItem('probe');");
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.text.c_str());
    return 3;
  }
  if (mode == "read") std::printf("%s\n", r.text.c_str());
  return 0;
}

// The program WebKitWebDriver starts for WebDriverTest: the test application on its own loop.
int run_driven_program() {
  // Ends with the driver, whoever ends that.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  harness().backend = desk::gtk::make_backend();
  auto code = make_builder().run(make_definition(), harness().backend);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().message.c_str());
    return 1;
  }
  return code.value();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == kDrivenFlag) return run_driven_program();
  if (argc >= 3 && std::string_view(argv[1]) == kStorageFlag)
    return run_storage_probe(argv[2], argc >= 4 ? argv[3] : "");
  ::testing::InitGoogleTest(&argc, argv);
  // Everything the program and WebKit write goes into a folder of this run; the session bus is
  // the one scripts/with-display.sh started.
  test_support::TempDir root("desk-gui-test");
  test_support::HomeSandbox sandbox(root.path());
  return RUN_ALL_TESTS();
}
