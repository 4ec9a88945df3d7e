// Runs zunaui-scene for a test and reads back its output, signals and geometry.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zunaui_scene_test
{

struct Result {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::vector<double>> boxes; // from --geometry
  std::map<std::string, std::string> lines;         // each named actor's whole line
};

// A number or boolean field ("value", "level", "visible", ...) of a named actor's line; NAN
// when missing.
inline double field(const Result &r, const std::string &name, const std::string &key)
{
  auto it = r.lines.find(name);
  if (it == r.lines.end())
    return NAN;
  std::string tag = "\"" + key + "\": ";
  auto at = it->second.find(tag);
  if (at == std::string::npos)
    return NAN;
  std::string rest = it->second.substr(at + tag.size());
  if (rest.rfind("true", 0) == 0)
    return 1;
  if (rest.rfind("false", 0) == 0)
    return 0;
  return std::strtod(rest.c_str(), nullptr);
}

inline std::string build_path(const std::string &name)
{
  const char *bin = g_getenv("KEZ_BIN_DIR");
  return std::string(bin ? bin : ".") + "/" + name;
}

// Where a test keeps a screenshot for people to look at: test-artefacts/zunaui beside bin.
inline std::string artefact_path(const std::string &name)
{
  std::string dir = build_path("../test-artefacts/zunaui");
  g_mkdir_with_parents(dir.c_str(), 0755);
  return dir + "/" + name;
}

inline std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool once in a process of its own: its exit status, output and errors.
inline void run_alone(const std::vector<std::string> &argv, Result *r)
{
  std::vector<char *> cargv;
  for (auto a : argv)
    cargv.push_back(g_strdup(a.c_str()));
  cargv.push_back(nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  // LeakSanitizer's own exit-time tracer sometimes crashes while the GL driver's threads wind
  // down on a loaded machine; that run says nothing of the scene, so it is run once more.
  for (int attempt = 0; attempt < 2; attempt++) {
    g_free(out);
    g_free(err);
    out = err = nullptr;
    if (!g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait_status, &error)) {
      ADD_FAILURE() << "cannot run " << argv[0] << ": " << error->message;
      g_error_free(error);
      break;
    }
    if (!err || !std::strstr(err, "LeakSanitizer has encountered a fatal error"))
      break;
  }
  for (char *a : cargv)
    g_free(a);
  r->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  r->out = out ? out : "";
  r->err = err ? err : "";
  g_free(out);
  g_free(err);
}

// One zunaui-scene --serve for the whole test program: starting Clutter and GL under the
// sanitizers takes seconds, a scene on a running one a fraction of that. Every run is also
// kept, so that the leak check at its end can be repeated in a fresh server should
// LeakSanitizer's tracer crash there (as it may while the GL threads wind down).
class SceneServer : public ::testing::Environment
{
public:
  static SceneServer &get()
  {
    static SceneServer *server =
        static_cast<SceneServer *>(::testing::AddGlobalTestEnvironment(new SceneServer));
    return *server;
  }

  // One run with these arguments (the tool's name not among them); false when the server
  // died in it (r->err then holds what it said).
  bool run(const std::vector<std::string> &args, Result *r)
  {
    std::string line = out_path() + "\t" + err_path();
    for (const std::string &a : args) {
      if (a.find_first_of("\t\n") != std::string::npos) {
        ADD_FAILURE() << "an argument with a tab or newline: " << a;
        return false;
      }
      line += "\t" + a;
    }
    line += "\n";
    if (!pid_ && !start())
      return false;
    requests_.push_back(line);
    int code = -1;
    if (!ask(line, &code)) {
      r->status = -1;
      r->err = read_all(err_path()) + stop(nullptr);
      return false;
    }
    r->status = code;
    r->out = read_all(out_path());
    r->err = read_all(err_path());
    return true;
  }

  // At the end of the program the server stops; its leak check speaks for every run.
  void TearDown() override
  {
    if (!pid_)
      return;
    int status = 0;
    std::string said = stop(&status);
    if (said.find("LeakSanitizer has encountered a fatal error") != std::string::npos && start()) {
      int code = 0;
      for (const std::string &line : requests_)
        if (!ask(line, &code))
          break;
      said = stop(&status);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "zunaui-scene --serve ended with status " << status << ": " << said;
  }

private:
  std::string out_path() const
  {
    return build_path("zunaui_scene_test_" + std::to_string(getpid()) + ".out");
  }
  std::string err_path() const
  {
    return build_path("zunaui_scene_test_" + std::to_string(getpid()) + ".err");
  }
  std::string log_path() const
  {
    return build_path("zunaui_scene_test_" + std::to_string(getpid()) + ".server");
  }

  bool start()
  {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return false;
    }
    const std::string tool = build_path("zunaui-scene"), log = log_path();
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
      execl(tool.c_str(), tool.c_str(), "--serve", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      close(in[1]);
      close(out[0]);
      return false;
    }
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
    return true;
  }

  // Sends one request and reads its "done CODE".
  bool ask(const std::string &line, int *code)
  {
    for (size_t sent = 0; sent < line.size();) {
      ssize_t n = write(to_, line.data() + sent, line.size() - sent);
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
    std::string reply;
    char c;
    while (read(from_, &c, 1) == 1) {
      if (c == '\n')
        return std::sscanf(reply.c_str(), "done %d", code) == 1;
      reply += c;
    }
    return false;
  }

  // Ends the server (standard input closed) and waits for it; what it said on its errors.
  std::string stop(int *status)
  {
    close(to_);
    close(from_);
    int s = 0;
    waitpid(pid_, &s, 0);
    pid_ = 0;
    if (status)
      *status = s;
    return read_all(log_path());
  }

  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::vector<std::string> requests_;
};

// Runs the tool; `events` become its --events file, and its geometry is read back. With a
// display the run goes to the shared server, without one to a process of its own.
inline Result run(std::vector<std::string> args, const std::string &events = "",
                  const std::string &tag = "scene")
{
  Result r;
  std::string geometry = build_path("zunaui_scene_test_" + tag + ".json");
  std::remove(geometry.c_str()); // a run that writes none must not read an older one
  args.insert(args.end(), {"--geometry", geometry});
  if (!events.empty()) {
    std::string path = build_path("zunaui_scene_test_" + tag + ".events");
    std::ofstream(path) << events;
    args.insert(args.end(), {"--events", path});
  }
  if (g_getenv("DISPLAY")) {
    SceneServer::get().run(args, &r);
  } else {
    args.insert(args.begin(), build_path("zunaui-scene"));
    run_alone(args, &r);
  }
  std::ifstream json(geometry);
  std::string line;
  while (std::getline(json, line)) {
    const std::string name_key = "{\"name\": \"", box_key = "\"box\": [";
    auto name_at = line.find(name_key), box_at = line.find(box_key);
    if (name_at != 0 || box_at == std::string::npos)
      continue;
    std::string name =
        line.substr(name_key.size(), line.find('"', name_key.size()) - name_key.size());
    double b[4];
    if (std::sscanf(line.c_str() + box_at + box_key.size(), "%lf, %lf, %lf, %lf", &b[0], &b[1],
                    &b[2], &b[3]) == 4)
      r.boxes[name] = {b[0], b[1], b[2], b[3]};
    r.lines[name] = line;
  }
  return r;
}

inline void expect_box(const Result &r, const std::string &name, std::vector<double> want)
{
  auto it = r.boxes.find(name);
  ASSERT_NE(it, r.boxes.end()) << name << " missing; stderr: " << r.err;
  for (int i = 0; i < 4; i++)
    EXPECT_NEAR(it->second[i], want[i], 0.01) << name << " coordinate " << i;
}

// Mean red, green and blue of the screenshot inside a box.
inline std::array<double, 3> mean_rgb(const std::string &png, int x1, int y1, int x2, int y2)
{
  GError *error = nullptr;
  GdkPixbuf *shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!shot) {
    ADD_FAILURE() << png << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return {-1, -1, -1};
  }
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guint8 *pixels = gdk_pixbuf_read_pixels(shot);
  std::array<double, 3> sum = {0, 0, 0};
  for (int y = y1; y < y2; y++)
    for (int x = x1; x < x2; x++)
      for (int c = 0; c < 3; c++)
        sum[c] += pixels[y * stride + x * channels + c];
  g_object_unref(shot);
  for (double &s : sum)
    s /= double(x2 - x1) * (y2 - y1);
  return sum;
}

// Mean brightness of the screenshot inside a box.
inline double mean_inside(const std::string &png, int x1, int y1, int x2, int y2)
{
  std::array<double, 3> rgb = mean_rgb(png, x1, y1, x2, y2);
  return (rgb[0] + rgb[1] + rgb[2]) / 3;
}

// The rest of each output line that starts with `prefix`, in order.
inline std::vector<std::string> lines_starting(const Result &r, const std::string &prefix)
{
  std::vector<std::string> found;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0)
      found.push_back(line.substr(prefix.size()));
  return found;
}

// The names of the signals printed, in order.
inline std::vector<std::string> signals(const Result &r)
{
  std::vector<std::string> found;
  for (const std::string &rest : lines_starting(r, "signal "))
    found.push_back(rest.substr(0, rest.find(' ')));
  return found;
}

} // namespace zunaui_scene_test
