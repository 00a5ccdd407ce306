// The hand-off between the front ends and the workflow thread: each post
// leaves the codes the workflow thread and the countdown read, with the
// choices written first; a Worker takes a posted task, reports it and
// resets the code.
#include <gtest/gtest.h>

#include <QObject>
#include <memory>
#include <vector>

#include "AppTestSupport.h"
#include "panel/Dev.h"
#include "panel/workflow/Workflow.h"

namespace {

class WorkflowHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override { env = std::make_unique<AppEnv>(); }
  void TearDown() override { env.reset(); }
  std::unique_ptr<AppEnv> env;
};

TEST_F(WorkflowHandoffTest, EachPostLeavesItsTaskCodeAndRunState) {
  struct Case {
    const char* name;
    void (*post)();
    int state;       // 0 none, 1 initialise, 2 start, 3 stop, 4 restart, 5/6 restores
    int startState;  // 0 unset, 1 initialising, 2 started, 3 stopped
  };
  const Case cases[] = {
      {"init", [] { workflow_postInit(); }, 1, 1},
      {"start", [] { workflow_postStart(0x0a000001u, 48000, 8); }, 2, 2},
      {"stop", [] { workflow_postStop(); }, 3, 3},
      {"restart", [] { workflow_postRestart(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")); }, 4, 0},
      {"restore daemon", [] { workflow_postRestore(SuperviseNeed::Daemon); }, 5, 0},
      {"restore engine", [] { workflow_postRestore(SuperviseNeed::Engine); }, 6, 0},
      {"nothing to restore", [] { workflow_postRestore(SuperviseNeed::None); }, 0, 0},
      {"stopped", [] { workflow_setStopped(); }, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = 0;
    startState = 0;
    c.post();
    EXPECT_EQ(state.load(), c.state);
    EXPECT_EQ(startState.load(), c.startState);
    EXPECT_EQ(static_cast<int>(workflow_pendingTask()), c.state);
    EXPECT_EQ(static_cast<int>(workflow_startState()), c.startState);
  }
}

TEST_F(WorkflowHandoffTest, StartAndRestartWriteTheirChoicesForTheTask) {
  workflow_postStart(0x0a010005u, 96000, 16);
  EXPECT_EQ(ip.load(), 0x0a010005u);
  EXPECT_EQ(g_dev.ip, 0x0a010005u);
  EXPECT_EQ(sampleRate.load(), 96000);
  EXPECT_EQ(curSelectChNum.load(), 16);
  EXPECT_EQ(g_dev.chNum, 16);
  workflow_postRestart(QStringLiteral("10.1.0.5"), QStringLiteral("10.1.0.9"));
  EXPECT_EQ(ip.load(), 0x0a010009u);
  EXPECT_EQ(curSelectChNum.load(), 16);  // a restart keeps the started count
}

TEST_F(WorkflowHandoffTest, WorkerTakesAPostReportsItAndEndsOnJoin) {
  Worker worker;
  QObject here;
  std::vector<int> finished;  // filled on this thread (queued)
  const auto record = [&](int step) { finished.push_back(step); };
  QObject::connect(&worker, &Worker::taskFinished, &here, record, Qt::QueuedConnection);
  worker.start();
  workflow_postInit();
  ASSERT_TRUE(waitUntil([&] { return finished.size() == 1 && workflow_pendingTask() == WorkflowTask::None; }));
  EXPECT_EQ(finished[0], static_cast<int>(WorkflowTask::Init));
  EXPECT_EQ(workflow_startState(), StartState::Initialising);  // the thread leaves the run state alone
  workflow_joinWorker(&worker);
  EXPECT_TRUE(worker.isFinished());
  EXPECT_FALSE(quitThread.load());
}

}  // namespace
