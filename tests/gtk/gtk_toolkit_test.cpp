// The WebKitGTK toolkit with real windows and real HTML, on an Xvfb server of the test's own.
// WebKit's sandbox and GPU compositing are off: neither works in a container without a GPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelora/messages/iam_full_screen_view_controller.hpp"
#include "pelora/platform/gtk/gtk_toolkit.hpp"
#include "pelora/platform/logging.hpp"
#include "tests/support/hostile.hpp"
#include "tests/support/iam.hpp"
#include "tests/support/temp_directory.hpp"

extern char** environ;

namespace pelora {
namespace {

using namespace std::chrono_literals;

// Iterates GLib's main context (which runs the library's main queue) until `done` holds.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the page says once its script has run, when it has one.
std::string titleOf(const std::shared_ptr<IAMFullScreenViewController>& controller) {
  const char* title = webkit_web_view_get_title(gtk::webKitViewOf(*controller->webView));
  return title ? title : "";
}

// `text` with each "PORT" replaced by `port`.
std::string withPort(std::string text, int port) {
  for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

// A plain TCP listener on 127.0.0.1 that counts the connections made to it (an HTTP request, a TLS
// handshake, a bare connect alike).
using Listener = test::PlainListener;

// What the desktop's default applications were handed: a probe opener is the default for web
// links, ssh, smb, file and a custom scheme (see Desktop below), and appends each URL to a log.
struct ProbeOpener {
  static std::filesystem::path log;
  static std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};
std::filesystem::path ProbeOpener::log;

const char* const kPage =
    R"(<html><body style="background:#2a6df4;color:white;font:24px sans-serif">
<h1>Hello from Pelora</h1>
<a id="exit" href="pelora://exit?reason=done">Close</a>
<a id="web" href="https://example.com/page">Read more</a>
</body></html>)";

class GtkToolkitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(host, 390, 600);
    gtk_widget_show_all(GTK_WIDGET(host));
    gtk::install(host);
  }
  void TearDown() override {
    gtk::setOpenURLHandler(nullptr);
    platform::log::setDebugEnabled(false);
  }

  // Presents a message showing `page` and waits until WebKit has drawn it.
  std::shared_ptr<IAMFullScreenViewController> show(const std::string& fields,
                                                    const std::string& page = kPage) {
    auto controller = std::make_shared<IAMFullScreenViewController>();
    controller->iamData = decodeFromString<IAMData>(test::iamData(fields, page));
    platform::ui::Application::shared()->windows().front()->rootViewController->present(controller,
                                                                                        false);
    WebKitWebView* web = gtk::webKitViewOf(*controller->webView);
    EXPECT_TRUE(runUntil([&] {
      GtkWindow* window = gtk::windowOf(*controller);
      return window && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
             !webkit_web_view_is_loading(web) &&
             webkit_web_view_get_estimated_load_progress(web) == 1.0;
    }));
    runUntil([] { return false; }, 500ms);  // the first frames
    return controller;
  }
  void close(const std::shared_ptr<IAMFullScreenViewController>& controller) {
    controller->dismiss(false);
    runUntil([] { return false; }, 100ms);
  }
  // A click from the host's side (WebKit runs the host's scripts as a person's gesture).
  void click(const std::shared_ptr<IAMFullScreenViewController>& controller, const char* id) {
    const std::string script = std::string("document.getElementById('") + id + "').click();";
    webkit_web_view_evaluate_javascript(gtk::webKitViewOf(*controller->webView), script.c_str(), -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // A person's click: a button press and release at (x, y) of the web view, as X delivers them.
  void personClicks(const std::shared_ptr<IAMFullScreenViewController>& controller, double x,
                    double y) {
    GtkWidget* web = GTK_WIDGET(gtk::webKitViewOf(*controller->webView));
    GdkWindow* window = gtk_widget_get_window(web);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }

  static GtkWindow* host;
};
GtkWindow* GtkToolkitTest::host = nullptr;

TEST_F(GtkToolkitTest, ExitLinkClosesTheWindowAndTellsTheManager) {
  auto controller = show(R"("closingAfter":9)");
  GtkWindow* window = gtk::windowOf(*controller);
  ASSERT_TRUE(window);
  EXPECT_EQ(gtk_window_get_transient_for(window), host);

  // What is on screen is the page, not an empty window.
  test::TempDirectory dir;
  const std::string shot = (dir.path() / "shown.png").string();
  ASSERT_TRUE(gtk::saveScreenshot(window, shot));
  GdkPixbuf* pixels = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  ASSERT_TRUE(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  int blue = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixels); y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); x += 4) {
      const guchar* p = data + y * stride + x * channels;
      if (p[2] > 200 && p[0] < 100) ++blue;  // the page's background
    }
  }
  g_object_unref(pixels);
  EXPECT_GT(blue, 100) << "the page was not drawn";

  platform::log::setDebugEnabled(true);
  ::testing::internal::CaptureStdout();
  click(controller, "exit");
  EXPECT_TRUE(runUntil([&] { return gtk::windowOf(*controller) == nullptr; }));
  runUntil([] { return false; }, 100ms);  // the dismissal's completion
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("pelora://exit?reason=done"), std::string::npos) << printed;
  EXPECT_NE(printed.find("dismissIAM ..."), std::string::npos) << printed;
  EXPECT_FALSE(controller->timer->isValid());
}

// A person clicking a web link in the page, one meant for a new window, or anything whose handler
// opens a window: it goes behind actionClick to the host's handler and the message closes.
TEST_F(GtkToolkitTest, APersonsClickOpensAWebLinkBehindActionClick) {
  std::vector<std::string> opened;
  gtk::setOpenURLHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  const std::string fill = R"(style="display:block;width:100vw;height:100vh")";
  for (const std::string& page :
       {R"(<a href="https://example.com/page" )" + fill + ">Read more</a>",
        R"(<a href="https://example.com/page" target="_blank" )" + fill + ">Read more</a>",
        R"x(<div onclick="window.open('https://example.com/page')" )x" + fill +
            ">Read more</div>"}) {
    SCOPED_TRACE(page);
    opened.clear();
    auto controller =
        show(R"("actionClick":"https://r.example/c?u=")", R"(<body style="margin:0">)" + page);
    personClicks(controller, 100, 300);
    EXPECT_TRUE(runUntil([&] { return !opened.empty() && gtk::windowOf(*controller) == nullptr; }));
    EXPECT_EQ(opened, std::vector<std::string>{"https://r.example/c?u=https://example.com/page"});
  }
}

// Frames are not shown, so a click where the page put a frame over its own link lands on the
// message itself: only its own link opens.
TEST_F(GtkToolkitTest, APersonsClickNeverLandsInAFrame) {
  std::vector<std::string> opened;
  gtk::setOpenURLHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  auto controller = show("", R"html(<body style="margin:0">
<a href="https://example.com/own" style="position:fixed;left:0;top:0;width:100vw;height:100vh">own</a>
<iframe style="position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;display:block"></iframe>
<script>
const framed = frames[0].document;
framed.open();
framed.write('<a href="https://example.com/framed" style="display:block;height:100vh">framed</a>');
framed.close();
document.title = 'written';
</script>)html");
  EXPECT_EQ(titleOf(controller), "written");
  personClicks(controller, 100, 300);
  EXPECT_TRUE(runUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/own"});
}

// Navigations the page makes by itself (scripts, a refresh, frames, windows, forms, a download)
// reach the message's policy as no person's, open and download nothing, and neither close the
// message nor replace its document: its own script still finishes ("done").
TEST_F(GtkToolkitTest, WhatThePageFollowsByItselfOpensNothing) {
  std::vector<std::string> opened;
  gtk::setOpenURLHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  struct Case {
    std::string page;
    std::string refused;  // the link the policy reports refusing; empty when WebKit stops it first
  };
  const std::string finish =
      "<script>setTimeout(() => { document.title = 'done'; }, 700);</script>";
  const std::vector<Case> cases = {
      {R"(<script>location.href = 'probe-scheme://x?via=http';</script>)",
       "probe-scheme://x?via=http"},
      {R"(<a id="a" href="https://example.com/script">a</a>
<script>document.getElementById('a').click();</script>)",
       "https://example.com/script"},
      {R"(<meta http-equiv="refresh" content="0;url=https://example.com/refresh">)",
       "https://example.com/refresh"},
      {R"(<iframe src="probe-scheme://frame?via=http"></iframe>
<iframe src="https://example.com/frame"></iframe><iframe srcdoc="<p>inner</p>"></iframe>)",
       ""},
      {R"(<a id="a" target="_blank" href="https://example.com/blank">a</a>
<script>window.open('https://example.com/popup'); document.getElementById('a').click();</script>)",
       ""},
      {R"(<form id="f" action="https://example.com/form" method="post"></form>
<script>document.getElementById('f').submit();</script>)",
       "https://example.com/form"},
      {R"(<script>location.href = 'about:blank?replaced';</script>)", ""},
      {R"(<a id="a" download="x.txt" href="data:text/plain,hi">a</a>
<script>document.getElementById('a').click();</script>)",
       ""},
  };
  int downloads = 0;
  WebKitWebContext* context = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    platform::log::setDebugEnabled(true);
    ::testing::internal::CaptureStdout();
    auto controller = show("", finish + c.page);
    if (!context) {  // every message view shares it
      context = webkit_web_view_get_context(gtk::webKitViewOf(*controller->webView));
      g_signal_connect(
          context, "download-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitDownload*, int* count) { ++*count; }),
          &downloads);
    }
    const bool finished = runUntil([&] { return titleOf(controller) == "done"; });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    platform::log::setDebugEnabled(false);
    EXPECT_TRUE(finished) << titleOf(controller);
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_NE(gtk::windowOf(*controller), nullptr);
    if (!c.refused.empty()) {
      EXPECT_NE(printed.find("Link Invalid --- " + c.refused), std::string::npos) << printed;
    }
    close(controller);
  }
  g_signal_handlers_disconnect_by_data(context, &downloads);
  EXPECT_EQ(downloads, 0);
}

// A message page's script and markup try every way to reach plain http, loopback and the machine's
// own names (its addresses spelled every way a URL allows), over http, https, ws and wss: the page
// runs to its end and nothing arrives at a listener on 127.0.0.1.
TEST_F(GtkToolkitTest, AMessagePageReachesNoPlainHttpAndNoLocalAddress) {
  Listener listener;
  const std::string page = withPort(R"html(<html><head>
<link rel="preconnect" href="https://127.0.0.1:PORT/">
<link rel="preconnect" href="http://127.0.0.1:PORT/">
<link rel="stylesheet" href="https://127.0.0.1:PORT/style.css">
<link rel="icon" href="https://127.0.0.1:PORT/icon.png">
<link rel="preload" as="image" href="https://127.0.0.1:PORT/preload.png">
<style>body { background: url(https://127.0.0.1:PORT/background.png) }</style>
</head><body>
<img src="http://127.0.0.1:PORT/a.png">
<img src="https://127.0.0.1:PORT/b.png">
<img src="https://user:secret@127.0.0.1:PORT/c.png">
<img src="https://2130706433:PORT/d.png">
<img src="https://0x7f.1:PORT/e.png">
<img src="https://0.0.0.0:PORT/f.png">
<img src="https://LocalHost.:PORT/g.png">
<img src="https://[::ffff:127.0.0.1]:PORT/h.png">
<img src="https://HOSTNAME:PORT/i.png">
<video src="https://127.0.0.1:PORT/v.mp4"></video><video src="rtsp://127.0.0.1:PORT/v"></video>
<iframe src="https://127.0.0.1:PORT/frame"></iframe>
<object data="https://127.0.0.1:PORT/object"></object>
<script>
const tries = ['http://127.0.0.1:PORT/', 'https://127.0.0.1:PORT/', 'http://localhost:PORT/',
  'https://localhost:PORT/', 'https://x@127.0.0.1:PORT/', 'https://127.1:PORT/',
  'https://sub.localhost:PORT/', 'https://HOSTNAME.:PORT/'];
const results = tries.map(url => fetch(url, {mode: 'no-cors'}).then(() => 'reached ' + url, () => ''));
for (const make of [() => navigator.sendBeacon('https://127.0.0.1:PORT/beacon', 'x'),
    () => new WebSocket('ws://127.0.0.1:PORT/'), () => new WebSocket('wss://127.0.0.1:PORT/'),
    () => new EventSource('https://127.0.0.1:PORT/events'),
    () => new Worker('https://127.0.0.1:PORT/worker.js'),
    () => new Worker(URL.createObjectURL(new Blob(["fetch('https://127.0.0.1:PORT/')"]))),
    () => { const x = new XMLHttpRequest(); x.open('GET', 'https://127.0.0.1:PORT/xhr'); x.send(); }]) {
  try { make(); } catch (e) {}
}
Promise.all(results).then(r => { document.title = ('done ' + r.join(' ')).trim(); });
</script></body></html>)html",
                                    listener.port());
  std::string named = page;
  for (auto at = named.find("HOSTNAME"); at != std::string::npos; at = named.find("HOSTNAME", at)) {
    named.replace(at, 8, g_get_host_name());
  }
  auto controller = show("", named);
  EXPECT_TRUE(runUntil([&] { return titleOf(controller).starts_with("done"); }));
  runUntil([] { return false; }, 500ms);  // time for anything still on its way
  EXPECT_EQ(titleOf(controller), "done");
  EXPECT_EQ(listener.connections(), 0);
  close(controller);
}

// Only web links reach the desktop: a link a person follows in another scheme (or one that only
// mentions http) is refused even where the desktop has an application for it. The host's own
// handler gets web links only, unless it says what it can open.
TEST_F(GtkToolkitTest, OnlyWebLinksReachTheDesktopOrTheHostsHandler) {
  auto application = platform::ui::Application::shared();
  test::TempDirectory dir;
  const std::string text = "file://" + (dir.path() / "notes.txt").string() + "#http";
  std::ofstream(dir.path() / "notes.txt") << "notes\n";
  const std::vector<std::string> refused = {text, "ssh://host/?http", "smb://host/share?http",
                                            "probe-scheme://x?via=http", "mailto:a@example.com"};
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(application->canOpenURL(url));
    application->openURL(url);
  }
  EXPECT_TRUE(application->canOpenURL("https://example.com/shop"));
  application->openURL("https://example.com/shop");
  // The desktop's opener runs as a process of its own: the web link is the last thing it gets.
  EXPECT_TRUE(runUntil([] { return !ProbeOpener::opened().empty(); }));
  runUntil([] { return false; }, 300ms);
  EXPECT_EQ(ProbeOpener::opened(), std::vector<std::string>{"https://example.com/shop"});

  std::vector<std::string> handed;
  const auto handler = [&](const std::string& url) {
    handed.push_back(url);
    return true;
  };
  gtk::setOpenURLHandler(handler);
  for (const auto& url : refused) {
    EXPECT_FALSE(application->canOpenURL(url)) << url;
    application->openURL(url);
  }
  application->openURL("https://example.com/shop");
  EXPECT_EQ(handed, std::vector<std::string>{"https://example.com/shop"});

  handed.clear();
  gtk::setOpenURLHandler(handler,
                         [](const std::string& url) { return url.starts_with("mailto:"); });
  EXPECT_TRUE(application->canOpenURL("mailto:a@example.com"));
  EXPECT_FALSE(application->canOpenURL("https://example.com/shop"));
  application->openURL("mailto:a@example.com");
  application->openURL("ssh://host/?http");
  EXPECT_EQ(handed, std::vector<std::string>{"mailto:a@example.com"});
}

// When WebKit cannot compile the address filter (here: no temporary directory), message pages get
// no JavaScript and no network at all, and the host is warned.
TEST_F(GtkToolkitTest, WithoutTheAddressFilterAPageGetsNoScriptAndNoNetwork) {
  Listener listener;
  const char* tmp = std::getenv("TMPDIR");
  const std::string saved = tmp ? tmp : "";
  ::setenv("TMPDIR", "/nonexistent/pelora", 1);
  ::testing::internal::CaptureStdout();
  gtk::install(host);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  tmp ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_NE(printed.find("no JavaScript and no network"), std::string::npos) << printed;

  auto controller = show("", withPort(R"(<img src="https://127.0.0.1:PORT/a.png">
<img src="https://example.com/b.png"><script>document.title = 'ran';</script>)",
                                      listener.port()));
  runUntil([] { return false; }, 300ms);
  EXPECT_EQ(titleOf(controller), "");
  EXPECT_EQ(listener.connections(), 0);
  close(controller);
  gtk::install(host);
}

// An X server of the test's own, for as long as the tests run, and a desktop whose default
// application for web links, ssh, smb, file and probe-scheme URLs is the probe opener.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::TempDirectory>("pelora-gtk-desktop");
    const auto& home = home_->path();
    ProbeOpener::log = home / "opened.log";
    const auto opener = home / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << ProbeOpener::log.string() << "'\n";
    ::chmod(opener.c_str(), 0700);
    std::filesystem::create_directories(home / "data/applications");
    const std::string types =
        "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/ssh;x-scheme-handler/smb;"
        "x-scheme-handler/file;x-scheme-handler/probe-scheme;x-scheme-handler/mailto;text/plain;";
    std::ofstream(home / "data/applications/pelora-probe-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe opener\nNoDisplay=true\nExec="
        << opener.string() << " %u\nMimeType=" << types << "\n";
    std::ofstream defaults(home / "mimeapps.list");
    defaults << "[Default Applications]\n";
    std::istringstream list(types);
    for (std::string type; std::getline(list, type, ';');) {
      defaults << type << "=pelora-probe-opener.desktop\n";
    }
    defaults.close();
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string fd = std::to_string(pipeFds[1]);
    const char* argv[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen", "0",
                          "1024x900x24", "-nolisten",  "tcp",      nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ), 0)
        << "Xvfb not found (package xvfb)";
    ::close(pipeFds[1]);
    std::string display;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    ::close(pipeFds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open display :" << display;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    home_.reset();
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<test::TempDirectory> home_;
};

}  // namespace
}  // namespace pelora

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new pelora::Desktop);
  return RUN_ALL_TESTS();
}
