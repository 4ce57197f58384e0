// The VST 3 editor in real X11 windows under Xvfb, with our test effect's view.
#include <gtest/gtest.h>

#include "TALVST3Editor.h"
#include "Vst3TestRig.h"
#include "XlibWindows.h"
#include "SuiteServer.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

class Vst3EditorTest : public SuiteServer<Xvfb> {
 protected:
  void SetUp() override {
    QX_REQUIRE(server->Ok(), "Xvfb could not be started");
  }
};

// Modal: the view is attached while the window is up, removed when the call returns.
TEST_F(Vst3EditorTest, ShowModalReturnsWithTheViewRemoved) {
  XlibWindowFactory windows;
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  auto& editor = rig.host.Editor();
  ASSERT_TRUE(editor.Available());
  std::string whileUp;
  windows.WhileModal = [&] { whileUp = rig.CallsSinceMark(); };
  rig.Mark();
  ASSERT_TRUE(editor.ShowModal());
  EXPECT_EQ(whileUp, "getFactoryInfo;isPlatformTypeSupported;setFrame;attached;canResize;");
  EXPECT_EQ(rig.CallsSinceMark(), whileUp + "setFrame(nil);removed;");
  EXPECT_FALSE(editor.Visible());
}

TEST_F(Vst3EditorTest, ShowsServesTheRunLoopResizesForwardsInputAndHides) {
  XlibWindowFactory windows;
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  auto& editor = rig.host.Editor();
  ASSERT_TRUE(editor.Available());
  rig.Mark();
  ASSERT_TRUE(editor.Show());
  // A view that can be resized gets the window's sizes (others keep their own).
  EXPECT_EQ(rig.CallsSinceMark(), "getFactoryInfo;isPlatformTypeSupported;setFrame;attached;canResize;");
  ASSERT_NE(windows.last, nullptr);
  EXPECT_EQ(windows.last->caption, "QxTest3 Gain");
  EXPECT_EQ(windows.last->width, 320);
  EXPECT_EQ(windows.last->height, 200);

  // The view's timer runs on the UI thread through the frame's run loop, and its resize
  // request sizes the window and is answered with onSize, so that its content follows.
  EXPECT_EQ(editor.RunLoopHandlers(), 1u);
  rig.loop.RunUntil([&] { return rig.State().timer_ticks >= 3; }, 5s);
  EXPECT_GE(rig.State().timer_ticks, 3);
  EXPECT_EQ(rig.State().resize_answer, 0);
  EXPECT_EQ(windows.last->width, 400);
  EXPECT_EQ(windows.last->height, 300);
  EXPECT_EQ(rig.State().on_size_width, 400);
  EXPECT_EQ(rig.State().on_size_height, 300);

  // Wheel and keys from the window reach the view.
  windows.last->OnWheel(120);
  EXPECT_FLOAT_EQ(rig.State().last_wheel, 0.24f);
  windows.last->OnWheel(-120);
  EXPECT_FLOAT_EQ(rig.State().last_wheel, -0.24f);
  windows.last->OnKey({TNativeKey::Other, kNativeShift, u"A", true});
  windows.last->OnKey({TNativeKey::Other, kNativeShift, u"A", false});
  EXPECT_EQ(rig.State().last_key_code, 145);
  EXPECT_EQ(rig.State().last_key_mods, 1);
  EXPECT_EQ(rig.State().key_ups, 1);
  // The person drags the window: the view corrects the size and takes it.
  int w = 50, h = 80;
  rig.Mark();
  windows.last->OnCanResize(w, h);
  EXPECT_EQ(w, 100);  // the view's minimum width
  EXPECT_EQ(h, 80);
  EXPECT_EQ(rig.CallsSinceMark(), "onSize;");

  rig.Mark();
  editor.Hide();
  EXPECT_EQ(rig.CallsSinceMark(), "setFrame(nil);removed;");
  EXPECT_FALSE(editor.Visible());
  EXPECT_EQ(editor.RunLoopHandlers(), 0u);

  // The user closing the window releases the view the same way; a later Show attaches again.
  ASSERT_TRUE(editor.Show());
  windows.last->OnClose();
  EXPECT_FALSE(editor.Visible());
  rig.loop.RunUntil([] { return false; }, 50ms);
  EXPECT_TRUE(editor.Show());
  editor.Hide();
}

TEST_F(Vst3EditorTest, NoViewNoEditorAndChildWindows) {
  XlibWindowFactory windows;
  {
    Vst3Rig rig("qx3noview");
    rig.host.SetFileName(TestPlugin3("qx3noview"));
    EXPECT_TRUE(rig.host.Opened());
    EXPECT_FALSE(rig.host.Editor().Available());
    EXPECT_FALSE(rig.host.Editor().Show());
  }
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  auto parent = windows.CreateWindow({"parent", 0, 0, 600, 400});
  ASSERT_TRUE(rig.host.Editor().Show(parent->Handle(), 10, 20));
  EXPECT_EQ(windows.last->width, 320);
  rig.host.Editor().Hide();
}
