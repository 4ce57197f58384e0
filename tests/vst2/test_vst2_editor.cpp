#include <cstring>
#include <thread>

#include "Vst2TestRig.h"
#include "XlibWindows.h"
#include "SuiteServer.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

namespace {

class EditorTest : public SuiteServer<Xvfb> {
 protected:
  void SetUp() override {
    QX_REQUIRE(server->Ok(), "Xvfb could not be started");
  }
};

}  // namespace

TEST_F(EditorTest, ShowsIdlesSizesAndCloses) {
  XlibWindowFactory windows;
  ASSERT_TRUE(windows.Ok());
  HostRig rig("qxgain");
  auto& editor = rig.host.Editor();
  EXPECT_TRUE(editor.Available());
  EXPECT_EQ(editor.Rectangle(), (std::array<int, 4>{0, 0, 200, 120}));
  ASSERT_TRUE(editor.Show());
  EXPECT_TRUE(editor.Visible());
  ASSERT_NE(windows.last, nullptr);
  EXPECT_EQ(windows.last->caption, "Quillmox Tests - QX Gain");
  // It asked for 240 x 160 from inside effEditOpen: the window follows.
  EXPECT_EQ(windows.last->width, 240);
  EXPECT_EQ(windows.last->height, 160);
  EXPECT_EQ(rig.State()->editor_parent, windows.last->Handle());
  EXPECT_TRUE(editor.Show());  // a second Show does nothing
  EXPECT_EQ(windows.created, 1);

  // The idle timer keeps the editor alive on the UI thread.
  const int before = rig.State()->edit_idles;
  rig.loop.RunUntil([&] { return rig.State()->edit_idles >= before + 5; }, 2s);
  EXPECT_GE(rig.State()->edit_idles, before + 5);
  EXPECT_GE(windows.last->DistinctColours(), 3u);  // background and two drawn rectangles

  // Resizing later is allowed.
  EXPECT_EQ(TALVSTHost::AudioMasterCallback(rig.host.Effect(), vst2::audioMasterSizeWindow, 300, 200,
                                            nullptr, 0),
            1);
  EXPECT_EQ(windows.last->width, 300);

  // The user closes the window: effEditClose, editor closed, idles stop; the window itself
  // goes once its close event is over.
  windows.last->OnClose();
  EXPECT_FALSE(editor.Visible());
  EXPECT_EQ(rig.State()->edit_closes, 1);
  rig.loop.ProcessEvents(100ms);
  const int after = rig.State()->edit_idles;
  rig.loop.ProcessEvents(100ms);
  EXPECT_EQ(rig.State()->edit_idles, after);
  editor.Hide();  // not open: nothing
  EXPECT_EQ(rig.State()->edit_closes, 1);

  // Open again, then Hide.
  ASSERT_TRUE(editor.Show());
  editor.Hide();
  EXPECT_EQ(rig.State()->edit_closes, 2);
}

// Modal: the editor is open while the window is up, and closed with its window when the
// call returns.
TEST_F(EditorTest, ShowModalReturnsWithTheEditorClosed) {
  XlibWindowFactory windows;
  ASSERT_TRUE(windows.Ok());
  HostRig rig("qxgain");
  auto& editor = rig.host.Editor();
  int opensSeen = -1;
  bool visibleSeen = false;
  windows.WhileModal = [&] {
    opensSeen = rig.State()->edit_opens;
    visibleSeen = editor.Visible();
  };
  ASSERT_TRUE(editor.ShowModal());
  EXPECT_EQ(opensSeen, 1);
  EXPECT_TRUE(visibleSeen);
  EXPECT_FALSE(editor.Visible());
  EXPECT_EQ(rig.State()->edit_closes, 1);
  EXPECT_EQ(windows.created, 1);
}

TEST_F(EditorTest, RefusalsAndPluginsWithoutEditor) {
  XlibWindowFactory windows;
  ASSERT_TRUE(windows.Ok());
  {
    HostRig rig("qxwusik");
    ASSERT_TRUE(rig.host.Editor().Show());
    EXPECT_FALSE(rig.host.Editor().DoSizeWindow(400, 300));
    rig.host.Editor().Hide();
  }
  {
    HostRig rig("qxchunks");
    EXPECT_FALSE(rig.host.Editor().Available());
    EXPECT_FALSE(rig.host.Editor().Show());
    EXPECT_EQ(windows.created, 1);
  }
  {
    // A window and a file selector asked for by a plug-in.
    HostRig rig("qxgain");
    vst2::VstWindow w{};
    std::strcpy(w.title, "Extra");
    w.width = 50;
    w.height = 40;
    TALVSTHost::AudioMasterCallback(rig.host.Effect(), vst2::audioMasterOpenWindow, 0, 0, &w, 0);
    EXPECT_NE(w.winHandle, nullptr);
    EXPECT_EQ(windows.last->caption, "Extra");
    TALVSTHost::AudioMasterCallback(rig.host.Effect(), vst2::audioMasterCloseWindow, 0, 0, &w, 0);

    vst2::VstFileType types[1] = {};
    std::strcpy(types[0].name, "Presets");
    std::strcpy(types[0].dosType, "fxp");
    vst2::VstFileSelect sel{};
    sel.command = vst2::kVstMultipleFilesLoad;
    sel.nbFileTypes = 1;
    sel.fileTypes = types;
    std::strcpy(sel.title, "Pick");
    windows.answer = {"/a/one.fxp", "/b/two.fxp"};
    EXPECT_EQ(TALVSTHost::AudioMasterCallback(rig.host.Effect(), vst2::audioMasterOpenFileSelector,
                                              0, 0, &sel, 0),
              1);
    EXPECT_EQ(windows.lastDialog.filter, "Presets (*.fxp)|*.fxp|");
    ASSERT_EQ(sel.nbReturnPath, 2);
    EXPECT_STREQ(sel.returnMultiplePaths[1], "/b/two.fxp");
    TALVSTHost::AudioMasterCallback(rig.host.Effect(), vst2::audioMasterCloseFileSelector, 0, 0, &sel, 0);
  }
}
