/*
 * Shows the state of the card in a window of its own: a grid of values, two tables, level meters
 * and a line for subscribing to a network stream. StatusPoller supplies the data: its updated
 * signal leads to showStatus, which either redraws everything through refresh or moves only the
 * meters. The view asks the poller for its fast rate only while it is shown. A StatusHolder, owned
 * by the main window, adds the button that opens the view, keeps the tray tooltip current, and
 * starts and stops the poller.
 */
#include "panel/app/statusview.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "panel/app/mainwindow.h"
#include "panel/common.h"
#include "panel/status/StatusCommand.h"
#include "panel/status/StatusPoll.h"

namespace {

// Bottom of the meter scale. It must stay below zero, because yOf divides by its negative.
constexpr double kMeterFloorDb = -60.0;
constexpr int64_t kPeakHoldMs = 1500;
const char kGreen[] = "#2e7d32";
const char kAmber[] = "#e69500";
const char kRed[] = "#c62828";

// Rows of the summary grid, in order.
const char* const kRows[] = {"card", "engine", "address", "format", "channels", "linkOffset", "latency", "ptp", "timing", "task", "daemon"};

QString dash(const QString& t) { return t.isEmpty() ? QStringLiteral("-") : t; }

// Channels are counted from 0 in the data and from 1 on screen, and a negative entry means no
// channel: 0, 1, -1 becomes "1,2,-".
QString channelList(const QList<int>& ch) {
  QStringList p;
  for (int c : ch) p << (c < 0 ? QStringLiteral("-") : QString::number(c + 1));
  return p.join(QLatin1Char(','));
}

// The number of headers fixes the number of columns. Sorting stays off, as it is by default:
// refresh fills cells by row number, and onSubscribe takes the selected row as an index into the
// network list.
QTableWidget* table(const QStringList& headers, QWidget* parent) {
  auto* t = new QTableWidget(0, headers.size(), parent);
  t->verticalHeader()->hide();
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->horizontalHeader()->setStretchLastSection(true);
  t->setMinimumHeight(90);
  return t;
}

// Reuses the item of a cell and creates one, which the table then owns, only when the cell is
// empty. The colour is set on every call, since a reused cell would otherwise keep the green,
// amber or red of the row it showed before.
void setCell(QTableWidget* t, int row, int col, const QString& text, const char* colour = nullptr) {
  auto* item = t->item(row, col);
  if (!item) {
    item = new QTableWidgetItem;
    t->setItem(row, col, item);
  }
  item->setText(text);
  item->setForeground(colour ? QColor(QLatin1String(colour)) : QColor(Qt::black));
}

}  // namespace

// ---- LevelMeters ----

LevelMeters::LevelMeters(QWidget* parent) : QWidget(parent) { setMinimumHeight(110); }

QSize LevelMeters::sizeHint() const { return QSize(700, 120); }

// Takes one level per channel. A peak rises at once with the level and is otherwise held for 1500
// ms, then drops straight to the current level. With a peak of -6 set at 1000 ms and a level of
// -20 since, the mark is still at -6 at 2500 ms and falls to -20 with the first update after that.
void LevelMeters::setLevels(const QList<double>& db, int64_t nowMs) {
  // A new channel count restarts all peaks, which keeps peak_ and peakMs_ as long as db_. The loop
  // below and paintEvent index them without a check.
  if (db.size() != db_.size()) {
    peak_ = db;
    peakMs_.clear();
    for (int i = 0; i < db.size(); ++i) peakMs_ << nowMs;
  }
  db_ = db;
  for (int i = 0; i < db_.size(); ++i) {
    if (db_[i] >= peak_[i] || nowMs - peakMs_[i] > kPeakHoldMs) {
      peak_[i] = db_[i];
      peakMs_[i] = nowMs;
    }
  }
  update();
}

namespace {
constexpr int kMeterTop = 4;
constexpr int kMeterLabelH = 14;

// Maps levels and channel numbers to pixels, shared by the backdrop and the bars so that both line
// up.
struct MeterGeometry {
  int h;
  double slot;
  int barW;
  int yOf(double db) const {
    // The level becomes a fraction between the floor and 0 dB, clamped at both ends. With h at
    // 102, -30 dB gives 0.5 and y = 4 + 102 - 51 = 55; 0 dB and above give 4, -60 dB and below
    // give 106.
    const double f = std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0, 1.0);
    return kMeterTop + h - static_cast<int>(f * h);
  }
  int xOf(int i) const { return 2 + static_cast<int>(i * slot); }
};

// Divides the width among n channels, with a gap between bars that shrinks when they get narrow.
// At 700 by 120 with 64 channels, h is 102, a slot is 696 / 64 = 10.875 and a bar is 10 - 2 = 8
// pixels wide. A bar is at least 2 pixels wide, and max(1, n) avoids a division by zero before the
// first levels arrive.
MeterGeometry meterGeometry(const QSize& size, int n) {
  MeterGeometry g;
  g.h = size.height() - kMeterLabelH - kMeterTop;
  g.slot = static_cast<double>(size.width() - 4) / std::max(1, n);
  g.barW = std::max(2, static_cast<int>(g.slot) - (g.slot > 5 ? 2 : 1));
  return g;
}
}  // namespace

// The background, scale and labels are drawn once per size and channel
// count; each update draws only the bars (ten times a second).
void LevelMeters::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int n = db_.size();
  if (backdrop_.size() != size() || backdropN_ != n) {
    backdrop_ = QPixmap(size());
    backdropN_ = n;
    QPainter b(&backdrop_);
    b.fillRect(backdrop_.rect(), QColor(40, 40, 40));
    const MeterGeometry g = meterGeometry(size(), n);
    QFont f = font();
    f.setPixelSize(9);
    b.setFont(f);
    b.setPen(QColor(70, 70, 70));
    for (int d = -54; d <= 0; d += 6) b.drawLine(0, g.yOf(d), width(), g.yOf(d));
    // Up to 16 channels each get a number; up to 32 every fourth does (1, 5, 9), and beyond that
    // every eighth (1, 9, 17).
    const int labelEvery = n <= 16 ? 1 : n <= 32 ? 4 : 8;
    b.setPen(QColor(200, 200, 200));
    for (int i = 0; i < n; i += labelEvery)
      b.drawText(QRect(g.xOf(i) - 8, kMeterTop + g.h + 1, g.barW + 16, kMeterLabelH), Qt::AlignHCenter | Qt::AlignTop, QString::number(i + 1));
    b.setPen(QColor(235, 235, 235));
    for (int d = -48; d <= 0; d += 12)
      b.drawText(QRect(width() - 30, g.yOf(d) - 6, 28, 12), Qt::AlignRight | Qt::AlignVCenter, QString::number(d));
  }
  p.drawPixmap(0, 0, backdrop_);
  const MeterGeometry g = meterGeometry(size(), n);
  for (int i = 0; i < n; ++i) {
    const int x = g.xOf(i);
    const int y = g.yOf(db_[i]);
    // The whole bar takes the colour of its level: red above -6 dB, yellow above -18 dB, green
    // otherwise. Exactly -6 is still yellow.
    const QColor c = db_[i] > -6 ? QColor(220, 60, 50) : db_[i] > -18 ? QColor(230, 190, 40) : QColor(60, 190, 90);
    // The bar grows up from the bottom of the scale, so a level at or below the floor has height 0
    // and only its peak mark can show.
    p.fillRect(x, y, g.barW, kMeterTop + g.h - y, c);
    p.fillRect(x, g.yOf(peak_[i]) - 1, g.barW, 2, QColor(250, 250, 250));
  }
}

// ---- StatusView ----

StatusView::StatusView(std::function<bool()> chinese, QWidget* parent) : QWidget(parent, Qt::Window), chinese_(std::move(chinese)) {
  // The object name is needed by the style sheet below, whose selector limits the background to
  // this window and leaves the child widgets alone.
  setObjectName(QStringLiteral("statusView"));
  setStyleSheet(QStringLiteral("QWidget#statusView { background-color: rgb(253, 253, 253); }"));
  resize(780, 760);
  auto* v = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  int r = 0;
  // kRows decides which rows exist and in what order. A new row also needs a text from
  // status_label and a set() call in refresh. The "ptp" row has to stay, because it creates
  // ptpDot_, which refresh uses without a check.
  for (const char* key : kRows) {
    auto* k = new QLabel(this);
    auto* val = new QLabel(this);
    val->setObjectName(QStringLiteral("val_") + QLatin1String(key));
    val->setTextInteractionFlags(Qt::TextSelectableByMouse);
    keyLabels_ << k;
    rows_ << qMakePair(key, val);
    grid->addWidget(k, r, 0);
    if (std::strcmp(key, "ptp") == 0) {
      auto* h = new QHBoxLayout;
      ptpDot_ = new QLabel(this);
      ptpDot_->setFixedSize(14, 14);
      h->addWidget(ptpDot_);
      h->addWidget(val, 1);
      grid->addLayout(h, r, 1);
    } else {
      grid->addWidget(val, r, 1);
    }
    ++r;
  }
  grid->setColumnStretch(1, 1);
  v->addLayout(grid);
  // The empty strings only give the number of columns; retranslate puts in the header texts.
  streams_ = table({QString(), QString(), QString(), QString(), QString(), QString(), QString(), QString()}, this);
  v->addWidget(streams_);
  playTitle_ = new QLabel(this);
  play_ = new LevelMeters(this);
  recTitle_ = new QLabel(this);
  rec_ = new LevelMeters(this);
  v->addWidget(playTitle_);
  v->addWidget(play_);
  v->addWidget(recTitle_);
  v->addWidget(rec_);
  netTitle_ = new QLabel(this);
  v->addWidget(netTitle_);
  network_ = table({QString(), QString(), QString(), QString(), QString(), QString(), QString()}, this);
  v->addWidget(network_);
  auto* sub = new QHBoxLayout;
  pairs_ = new QLineEdit(this);
  pairs_->setObjectName(QStringLiteral("le_subscribe"));
  pairs_->setPlaceholderText(QStringLiteral("1:1 2:2"));
  subscribe_ = new QPushButton(this);
  subscribe_->setObjectName(QStringLiteral("pb_subscribe"));
  subscribeResult_ = new QLabel(this);
  sub->addWidget(pairs_);
  sub->addWidget(subscribe_);
  sub->addWidget(subscribeResult_, 1);
  v->addLayout(sub);
  connect(subscribe_, &QPushButton::clicked, this, [this] { onSubscribe(); });
  // Updates are ignored while the window is hidden, as showEvent fetches the latest snapshot
  // itself.
  connect(&StatusPoller::instance(), &StatusPoller::updated, this, [this] {
    if (isVisible()) showStatus(StatusPoller::instance().snapshot());
  });
  // Has to come last: it sets texts on all the widgets above and ends with refresh, which fills
  // them.
  retranslate();
}

// Gives the fast rate back if the view is destroyed while shown. By the time the base class
// destructor runs, hideEvent of this class can no longer be reached.
StatusView::~StatusView() {
  if (fast_) StatusPoller::instance().setFast(false);
}

// fast_ remembers whether this view has asked for the fast rate, so that each request is matched
// by one release, in hideEvent or in the destructor.
void StatusView::showEvent(QShowEvent* e) {
  if (!fast_) StatusPoller::instance().setFast(true);
  fast_ = true;
  showStatus(StatusPoller::instance().snapshot());
  QWidget::showEvent(e);
}

void StatusView::hideEvent(QHideEvent* e) {
  if (fast_) StatusPoller::instance().setFast(false);
  fast_ = false;
  QWidget::hideEvent(e);
}

void StatusView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

// Also rewrites the values through refresh, since many of them contain translated words.
// keyLabels_ and rows_ were filled in the same loop, so index i means the same row in both.
void StatusView::retranslate() {
  const bool c = zh();
  setWindowTitle(status_label("title", c));
  for (int i = 0; i < rows_.size(); ++i) keyLabels_[i]->setText(status_label(rows_[i].first, c) + QStringLiteral("："));
  streams_->setHorizontalHeaderLabels({c ? QStringLiteral("方向") : QStringLiteral("Direction"), c ? QStringLiteral("类型") : QStringLiteral("Kind"),
                                       c ? QStringLiteral("名称") : QStringLiteral("Name"), c ? QStringLiteral("源地址") : QStringLiteral("Source"),
                                       c ? QStringLiteral("目的地址") : QStringLiteral("Destination"), c ? QStringLiteral("格式") : QStringLiteral("Format"),
                                       status_label("channels", c), c ? QStringLiteral("状态") : QStringLiteral("State")});
  network_->setHorizontalHeaderLabels({c ? QStringLiteral("名称") : QStringLiteral("Name"), c ? QStringLiteral("源地址") : QStringLiteral("Source"),
                                       c ? QStringLiteral("组播组") : QStringLiteral("Group"), status_label("channels", c),
                                       c ? QStringLiteral("格式") : QStringLiteral("Format"), QStringLiteral("ptime"),
                                       c ? QStringLiteral("SAP 跟随") : QStringLiteral("SAP follow")});
  playTitle_->setText(status_label("playback", c) + QStringLiteral(" (dBFS)"));
  recTitle_->setText(status_label("recording", c) + QStringLiteral(" (dBFS)"));
  netTitle_->setText(status_label("network", c));
  subscribe_->setText(status_label("subscribe", c));
  refresh();
}

void StatusView::showStatus(const CardStatus& s) {
  // Between the whole polls (once a second) only the meters change: the rows
  // and tables are left alone, which keeps ten updates a second cheap.
  const bool metersOnly = s.takenMs == status_.takenMs && s.takenMs != 0;
  // Stored in both cases, because retranslate and onSubscribe work from status_ later. A snapshot
  // with takenMs 0 is always drawn in full.
  status_ = s;
  if (!metersOnly) return refresh();
  const int64_t now = statusPoll_nowMs();
  play_->setLevels(s.playbackDb, now);
  rec_->setLevels(s.recordingDb, now);
}

// Returns the text as shown on screen, already translated, or a null string for an unknown key.
QString StatusView::valueText(const char* key) const {
  for (const auto& r : rows_) {
    if (std::strcmp(r.first, key) == 0) return r.second->text();
  }
  return QString();
}

QString StatusView::ptpColour() const { return ptpColour_; }

// Redraws everything from status_ without asking the poller, so it can run at any time after the
// constructor has built the widgets. Values that depend on the engine are shown as "-" while it is
// down; the card name, clock, task and daemon rows are filled either way.
void StatusView::refresh() {
  const bool c = zh();
  const CardStatus& s = status_;
  const bool up = s.engineUp;
  // Finds the row by its key; a key that is not in kRows changes nothing.
  auto set = [&](const char* key, const QString& text) {
    for (auto& r : rows_) {
      if (std::strcmp(r.first, key) == 0) r.second->setText(text);
    }
  };
  set("card", dash(s.cardName));
  set("engine", !up ? status_label("down", c) : s.engineState == 2 ? status_label("running", c) : s.engineState == 1 ? status_label("prepared", c) : status_label("stopped", c));
  set("address", up ? dash(s.ip) : QStringLiteral("-"));
  set("format", up ? QStringLiteral("%1 Hz").arg(s.sampleRate) : QStringLiteral("-"));
  set("channels", up ? QStringLiteral("%1 %2 / %3 %4").arg(status_label("playback", c)).arg(s.playbackChannels).arg(status_label("recording", c)).arg(s.recordingChannels)
                     : QStringLiteral("-"));
  set("linkOffset", up ? QStringLiteral("%1 frames").arg(s.linkOffsetFrames) : QStringLiteral("-"));
  set("latency", up ? QStringLiteral("%1 frames").arg(s.latencyFrames) : QStringLiteral("-"));
  // The lock state is always there, and the other parts are added only when known. A negative
  // sinceSyncMs leaves out the last sync, while 1500 is shown as 1.5 s.
  QString ptp = status_lockText(s.ptp.lock, c);
  if (!s.ptp.gmId.isEmpty()) ptp += QStringLiteral("   %1 %2").arg(status_label("grandmaster", c), s.ptp.gmId);
  if (s.ptp.haveOffset) ptp += QStringLiteral("   %1 %2 µs   %3 %4 µs").arg(status_label("offset", c)).arg(s.ptp.offsetUs).arg(status_label("spread", c)).arg(s.ptp.spreadUs);
  if (s.ptp.sinceSyncMs >= 0) ptp += QStringLiteral("   %1 %2 s").arg(status_label("lastSync", c)).arg(static_cast<double>(s.ptp.sinceSyncMs) / 1000.0, 0, 'f', 1);
  set("ptp", ptp);
  // ptpColour() returns this plain word, while the dot uses the matching hex value. Both choices
  // must follow the same states.
  ptpColour_ = s.ptp.lock == PtpLock::Locked ? QStringLiteral("green") : s.ptp.lock == PtpLock::Locking ? QStringLiteral("amber") : QStringLiteral("red");
  const char* dot = s.ptp.lock == PtpLock::Locked ? kGreen : s.ptp.lock == PtpLock::Locking ? kAmber : kRed;
  // A radius of 7 on the 14 pixel label makes it a circle.
  ptpDot_->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 7px;").arg(QLatin1String(dot)));
  if (!up || !s.timing.known) {
    set("timing", status_label("unknown", c));
  } else {
    set("timing", QStringLiteral("%1   %2 p99 %3 / p99.9 %4 / max %5 µs   %6 %7   %8 %9")
                      .arg(s.timing.rtPolicy, status_label("late", c))
                      .arg(s.timing.lateP99Us)
                      .arg(s.timing.lateP999Us)
                      .arg(s.timing.lateMaxUs)
                      .arg(status_label("missed", c))
                      .arg(s.timing.missedTicks)
                      .arg(status_label("resyncs", c))
                      .arg(s.timing.resyncs));
  }
  QString task = status_phaseText(s.task.phase, c);
  // A countdown of 0 is still shown, as "(0 s)"; only a negative one is left out.
  if (s.task.countdown >= 0) task += QStringLiteral(" (%1 s)").arg(s.task.countdown);
  if (!s.task.failedStep.isEmpty()) task += QStringLiteral(": ") + s.task.failedStep;
  set("task", task);
  set("daemon", status_label(s.daemonUp ? "up" : "down", c));

  // Surplus rows go and new ones start without items, which setCell then creates.
  streams_->setRowCount(s.streams.size());
  for (int i = 0; i < s.streams.size(); ++i) {
    const StreamRow& r = s.streams[i];
    setCell(streams_, i, 0, status_label(r.receive ? "receive" : "send", c));
    setCell(streams_, i, 1, r.multicast ? QStringLiteral("multicast") : QStringLiteral("unicast"));
    setCell(streams_, i, 2, dash(r.name));
    setCell(streams_, i, 3, dash(r.srcIp));
    setCell(streams_, i, 4, QStringLiteral("%1:%2").arg(r.dstIp).arg(r.dstPort));
    // Bytes per sample are shown as bits: 3 bytes and 8 channels read "L24 x8".
    setCell(streams_, i, 5, QStringLiteral("L%1 x%2").arg(r.sampleByteNum * 8).arg(r.chNum));
    setCell(streams_, i, 6, status_label(r.receive ? "recording" : "playback", c) + QLatin1Char(' ') + channelList(r.channels));
    // Only received streams can be inactive or carry a packet rate, and a negative rate is left
    // out. Streams being sent are always shown in green.
    if (r.receive) {
      QString st = (r.active ? QStringLiteral("● ") : QStringLiteral("○ ")) + status_label(r.active ? "active" : "inactive", c);
      if (r.haveStats && r.packetsPerS >= 0) st += QStringLiteral("  %1 %2").arg(r.packetsPerS).arg(status_label("pps", c));
      setCell(streams_, i, 7, st, r.active ? kGreen : kRed);
    } else {
      setCell(streams_, i, 7, QStringLiteral("● ") + status_label("send", c), kGreen);
    }
  }
  const int64_t now = statusPoll_nowMs();
  play_->setLevels(s.playbackDb, now);
  rec_->setLevels(s.recordingDb, now);

  network_->setRowCount(s.network.size());
  // Row i shows s.network[i]; onSubscribe depends on this order.
  for (int i = 0; i < s.network.size(); ++i) {
    const NetStream& n = s.network[i];
    setCell(network_, i, 0, n.name);
    setCell(network_, i, 1, n.srcIp);
    setCell(network_, i, 2, QStringLiteral("%1:%2").arg(n.group).arg(n.port));
    setCell(network_, i, 3, QString::number(n.chNum));
    setCell(network_, i, 4, QStringLiteral("%1/%2").arg(n.encoding).arg(n.rate));
    setCell(network_, i, 5, n.ptimeMs > 0 ? QString::number(n.ptimeMs) + QStringLiteral(" ms") : QStringLiteral("-"));
    setCell(network_, i, 6, n.followable ? status_label("follow", c) : status_label("noFollow", c) + QLatin1Char(' ') + n.followMissing,
            n.followable ? kGreen : kAmber);
  }
  // Without SAP listening the table is emptied, which also clears the selection, so onSubscribe
  // then asks for a stream first.
  if (!s.sapListened) network_->setRowCount(0);
  // Column widths follow the contents when rows come or go (a measure of
  // every cell is too dear for every poll).
  if (streams_->rowCount() != sizedStreams_ || network_->rowCount() != sizedNetwork_) {
    streams_->resizeColumnsToContents();
    network_->resizeColumnsToContents();
    sizedStreams_ = streams_->rowCount();
    sizedNetwork_ = network_->rowCount();
  }
}

// Turns the selected stream and the typed pairs into daemon requests, sends them one after another
// and lists the answers in the same order. A missing selection, an empty field or pairs that
// status_subscribeRequests refuses end with a hint, before anything is sent. The placeholder is
// not text, so an untouched field counts as empty.
void StatusView::onSubscribe() {
  const bool c = zh();
  const int row = network_->currentRow();
  if (row < 0 || row >= status_.network.size()) {
    subscribeResult_->setText(c ? QStringLiteral("请先选择一个流") : QStringLiteral("select a stream first"));
    return;
  }
  QList<QByteArray> reqs;
  // Skipping empty parts allows extra spaces between the pairs.
  const QStringList pairs = pairs_->text().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (pairs.isEmpty() || !status_subscribeRequests(status_.network[row], pairs, &reqs)) {
    subscribeResult_->setText(c ? QStringLiteral("通道格式：流通道:录音通道，如 1:1 2:2") : QStringLiteral("channels as SLOT:CH, e.g. 1:1 2:2"));
    return;
  }
  QStringList results;
  for (const QByteArray& r : reqs) {
    const QJsonObject a = statusPoll_daemonRequest(ip_strToU32(status_.ip), r);
    const bool ok = a.value(QStringLiteral("result")).toString() == QLatin1String("succ");
    // An empty answer is shown as the daemon being down, "succ" as ok, and anything else by the
    // reason it gives. A failed request does not stop the ones after it.
    results << (a.isEmpty() ? status_label("down", c) : ok ? QStringLiteral("ok") : a.value(QStringLiteral("reason")).toString());
  }
  subscribeResult_->setText(results.join(QStringLiteral(", ")));
}

// ---- attaching to the main window ----

namespace {

// Ties the status view to one main window. It is a child of that window and goes with it, while
// the view has no parent and is deleted here.
class StatusHolder : public QObject {
 public:
  // The window's form must be set up first: the button sits on its central widget and copies the
  // font and style of pb_setting. The poller is started last, when the button and the connections
  // are ready.
  explicit StatusHolder(MainWindow* w) : QObject(w), w_(w) {
    setObjectName(QStringLiteral("statusHolder"));
    button_ = new QPushButton(w->form()->centralwidget);
    button_->setObjectName(QStringLiteral("pb_status"));
    button_->setGeometry(210, 8, 61, 23);
    button_->setStyleSheet(w->form()->pb_setting->styleSheet());
    button_->setFont(w->form()->pb_setting->font());
    button_->show();
    connect(button_, &QPushButton::clicked, this, [this] { open(); });
    w->installEventFilter(this);
    connect(&StatusPoller::instance(), &StatusPoller::updated, this, [this] { tooltip(); });
    retranslate();
    StatusPoller::instance().start();
  }
  ~StatusHolder() override {
    StatusPoller::instance().stop();
    delete view_;
  }

  StatusView* view() const { return view_; }
  StatusView* open() {
    // The view is created on the first open. Closing it only hides it, so later calls bring back
    // the same one.
    if (!view_) view_ = new StatusView([w = w_] { return w->chineseApplied(); });
    view_->show();
    view_->raise();
    view_->activateWindow();
    return view_;
  }

 protected:
  // Returning false lets the window handle the event as well. Filters run before the window does,
  // so chineseApplied() must already give the new language here.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == w_ && e->type() == QEvent::LanguageChange) retranslate();
    return false;
  }

 private:
  void retranslate() {
    const bool c = w_->chineseApplied();
    button_->setText(c ? QStringLiteral("状态") : QStringLiteral("Status"));
    tooltip();
  }
  void tooltip() {
    // Without a tray icon there is nothing to update.
    if (QSystemTrayIcon* tray = w_->trayIcon())
      tray->setToolTip(QStringLiteral("SonvexLinkVSC\n") + status_summary(StatusPoller::instance().snapshot(), w_->chineseApplied()));
  }

  MainWindow* w_;
  QPushButton* button_ = nullptr;
  StatusView* view_ = nullptr;
};

// The holder is found by its object name among the direct children. The cast is unchecked, so no
// other direct child of the window may use that name.
StatusHolder* holderOf(MainWindow* w) {
  return static_cast<StatusHolder*>(w->findChild<QObject*>(QStringLiteral("statusHolder"), Qt::FindDirectChildrenOnly));
}

}  // namespace

// The new holder belongs to the window, so the caller must not delete it.
QObject* statusView_attach(MainWindow* w) { return new StatusHolder(w); }

// Null when nothing is attached and also when the view has not been opened yet; unlike
// statusView_open, it creates nothing.
StatusView* statusView_of(MainWindow* w) {
  StatusHolder* h = holderOf(w);
  return h ? h->view() : nullptr;
}

StatusView* statusView_open(MainWindow* w) {
  StatusHolder* h = holderOf(w);
  return h ? h->open() : nullptr;
}
