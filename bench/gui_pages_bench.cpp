// The inbox page over 100,000 messages (10,000 under VYK_BENCH_SMOKE) of
// the in-process stand-in service, read by the store's own reader thread.
// Counters: the first paint of the list after readAllMessages (target: at
// most 1 s), the whole read, and 200 page steps with a repaint each
// (target: at most twice the bare view's). Baseline: a bare QTableView
// over a model of the same rows, painted and scrolled the same way. Also
// a 5 MB notice opened in the detail view (target: at most 2 s).
#include <benchmark/benchmark.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/message_text.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"
#include "gui/pages/messages/messages_pages.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/stub_page_context.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

int Count() { return bench::smoke() ? 10'000 : 100'000; }

using BenchContext = vyk::gui_test::StubPageContext;

// The stand-in on a folder of its own, with `n` inbox messages.
struct Service {
  std::filesystem::path root;
  std::unique_ptr<vyk::gui_test::FakeHost> host;
  explicit Service(int n) {
    root =
        std::filesystem::temp_directory_path() / ("gui-pages-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "run");
    setenv("VYK_ROOT", root.c_str(), 1);
    host = std::make_unique<vyk::gui_test::FakeHost>(vyk::gui_test::FakeHost::Options{});
    host->start();
    host->control("msg bulk " + std::to_string(n) + " 3");
  }
  ~Service() {
    host.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

double ScrollPages(QTableView* view) {
  QScrollBar* bar = view->verticalScrollBar();
  bar->setValue(0);
  const auto t0 = Clock::now();
  for (int i = 0; i < 200; ++i) {
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    view->viewport()->repaint();
  }
  return Ms(t0);
}

void BM_InboxPageOverTheStandIn(benchmark::State& state) {
  Service service(Count());
  double first_ms = 0, read_ms = 0, scroll_ms = 0;
  for (auto _ : state) {
    gui::HostApiMediator mediator(true);
    gui::ApplicationMessageModel store;
    store.initialize(0, &mediator, nullptr);
    BenchContext context;
    context.host = &mediator;
    context.messages = &store;
    {
      gui::MessagesPage page(nullptr);
      page.setPageType(1);
      page.setContext(&context);
      page.connectControls();
      page.resize(462, 416);
      page.show();
      QApplication::processEvents();
      const auto t0 = Clock::now();
      store.readAllMessages();
      while (page.listModel()->rowCount() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
      page.MessagesTableView->viewport()->repaint();
      first_ms = Ms(t0);
      while (store.isLoading()) QApplication::processEvents(QEventLoop::AllEvents, 5);
      read_ms = Ms(t0);
      scroll_ms = ScrollPages(page.MessagesTableView);
      benchmark::DoNotOptimize(page.listModel()->rowCount());
    }
  }
  state.counters["first_paint_ms"] = first_ms;
  state.counters["full_read_ms"] = read_ms;
  state.counters["scroll_200_pages_ms"] = scroll_ms;
}
BENCHMARK(BM_InboxPageOverTheStandIn)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same number of rows of four short texts, computed per cell.
class BareModel : public QAbstractTableModel {
 public:
  explicit BareModel(int rows) : rows_(rows) {}
  int rowCount(const QModelIndex& = QModelIndex()) const override { return rows_; }
  int columnCount(const QModelIndex& = QModelIndex()) const override { return 4; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return QVariant();
    return QStringLiteral("cell %1 %2").arg(index.row()).arg(index.column());
  }

 private:
  int rows_;
};

void BM_BareTableView(benchmark::State& state) {
  double first_ms = 0, scroll_ms = 0;
  for (auto _ : state) {
    BareModel model(Count());
    QTableView view;
    view.resize(462, 300);
    view.verticalHeader()->setDefaultSectionSize(gui::MessagesList::kRowHeight);
    const auto t0 = Clock::now();
    view.setModel(&model);
    view.show();
    QApplication::processEvents();
    view.viewport()->repaint();
    first_ms = Ms(t0);
    scroll_ms = ScrollPages(&view);
  }
  state.counters["first_paint_ms"] = first_ms;
  state.counters["scroll_200_pages_ms"] = scroll_ms;
}
BENCHMARK(BM_BareTableView)->Unit(benchmark::kMillisecond)->Iterations(1);

// A notice of 5 MB of HTML opened from the list.
void BM_LargeNoticeOpens(benchmark::State& state) {
  Service service(0);
  std::string body;
  while (body.size() < 5u * 1024 * 1024)
    body += "<p>A long notice line with <b>some</b> markup.</p>";
  std::string json =
      "{\"id\":5,\"category\":3,\"content\":\"<html><head><title>Big</title></head><body>" + body +
      "</body></html>\"}";
  service.host->control("msg add " + json);
  double open_ms = 0;
  for (auto _ : state) {
    gui::HostApiMediator mediator(true);
    gui::ApplicationMessageModel store;
    store.initialize(0, &mediator, nullptr);
    BenchContext context;
    context.host = &mediator;
    context.messages = &store;
    gui::MessagesPage page(nullptr);
    page.setPageType(1);
    page.setContext(&context);
    page.connectControls();
    page.resize(462, 416);
    page.show();
    store.readAllMessages();
    while (store.isLoading() || page.listModel()->rowCount() == 0)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto tt = Clock::now();
    benchmark::DoNotOptimize(ServiceMessage().translateMessage(store.messageText(5)).size());
    state.counters["translate_ms"] = Ms(tt);
    const auto t0 = Clock::now();
    page.handleClicked(page.listModel()->index(0, 2));
    page.MessageText->viewport()->repaint();
    open_ms = Ms(t0);
    benchmark::DoNotOptimize(page.MessageText->document()->characterCount());
  }
  state.counters["open_ms"] = open_ms;
}
BENCHMARK(BM_LargeNoticeOpens)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
