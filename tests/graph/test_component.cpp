#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TOWPin.h"
#include "TSLComponent.h"
#include "TSLThreadedFilter.h"

using namespace qx;

namespace {

class Settable : public TSLComponent {
 public:
  void SetLevel(int v) {
    SetProperty(level_, v, [this] {
      ++changes;
      // The change action may use the component's own locked accessors.
      seenInAction = Level();
    });
  }
  int Level() const { return GetProperty(level_); }
  void Nested() {
    TSLWriteSection a(FComponentLock);
    TSLWriteSection b(FComponentLock);
    TSLReadSection c(FComponentLock);
    ++changes;
  }
  int changes = 0;
  int seenInAction = 0;

 private:
  int level_ = 0;
};

// A renderer that records the first sample of every buffer it renders, and on which thread.
class Recorder : public TSLThreadedFilter {
 public:
  Recorder() : in(this, "in", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
      switch (op.Kind()) {
        case TOWOperationKind::StartWave:
          StreamStart();
          return true;
        case TOWOperationKind::Stop:
          StreamStop();
          return true;
        default:
          return BufferOperation(op);
      }
    }) {}
  ~Recorder() override { BeforeDestruction(); }

  bool RenderAudio(IALAudioBuffer& b) override {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    firsts.push_back(b.GetSample(0, 0));
    threads.push_back(std::this_thread::get_id());
    return true;
  }
  bool slow = false;
  std::vector<int32_t> firsts;
  std::vector<std::thread::id> threads;
  TOWSinkPin in;
};

}  // namespace

TEST(Component, PropertySetterIgnoresEqualValuesAndRunsTheChangeAction) {
  Settable s;
  s.SetLevel(0);
  EXPECT_EQ(s.changes, 0);
  s.SetLevel(5);
  s.SetLevel(5);
  EXPECT_EQ(s.changes, 1);
  EXPECT_EQ(s.seenInAction, 5);
  s.Nested();  // re-entrant write, read inside write
  EXPECT_EQ(s.changes, 2);
}

TEST(Component, ErrorGoesToOnErrorOrBecomesAnException) {
  TSLComponent c;
  try {
    c.Error("Can't open file : x.wav .", 2);
    FAIL() << "no exception";
  } catch (const ESLException& e) {
    EXPECT_STREQ(e.what(), "Can't open file : x.wav . - 2 - 2");
    EXPECT_EQ(e.Code(), 2u);
  }
  EXPECT_EQ(ESLException::Format("boom", 0x80004005), "boom - 2147500037 - 80004005");

  std::string text;
  c.OnError = [&](TSLComponent* sender, const std::string& t, uint32_t code, bool& handled) {
    EXPECT_EQ(sender, &c);
    EXPECT_EQ(code, 31u);
    text = t;
    handled = true;
  };
  EXPECT_NO_THROW(c.Error("handled", 31));
  EXPECT_EQ(text, "handled");
  c.OnError = [](TSLComponent*, const std::string&, uint32_t, bool&) {};
  EXPECT_THROW(c.Error("seen but not handled", 1), ESLException);
}

TEST(Component, WriteSectionsExcludeReadersOnOtherThreads) {
  TSLLock lock;
  std::atomic<int> phase{0};
  lock.BeginWrite();
  std::thread reader([&] {
    TSLReadSection r(lock);
    phase = 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(phase.load(), 0);
  lock.EndWrite();
  reader.join();
  EXPECT_EQ(phase.load(), 2);
}

TEST(ThreadedFilter, RendersOnTheDeliveringThreadByDefault) {
  Recorder r;
  TSLComponent src;
  TOWSourcePin out(&src, "out", TOWPinDataType::Audio, nullptr);
  Connect(out, r.in);
  auto b = IALAudioBuffer::Create(44100, 3, 4, 2, 16);
  b->SetSample(0, 0, 7);
  out.SubmitBuffer(b);
  ASSERT_EQ(r.firsts.size(), 1u);
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());

  r.SetEnabled(false);  // a disabled filter renders nothing
  out.SubmitBuffer(b);
  EXPECT_EQ(r.firsts.size(), 1u);
}

TEST(ThreadedFilter, ProcessingThreadRendersEveryBufferInOrderFromCopies) {
  Recorder r;
  r.SetThreading(true);
  r.slow = true;
  TSLComponent src;
  TOWSourcePin out(&src, "out", TOWPinDataType::Audio, nullptr);
  Connect(out, r.in);
  TOWStartWaveOperation start(TALWaveFormatExtensible(44100, 2, 16, 3));
  out.Notify(start);
  ASSERT_TRUE(r.HasProcessingThread());
  // One working buffer, refilled after every hand-over, as a real source does.
  auto b = IALAudioBuffer::Create(44100, 3, 64, 2, 16);
  for (int i = 0; i < 50; ++i) {
    b->SetSample(0, 0, i);
    out.SubmitBuffer(b);
  }
  out.Stop();  // lets the thread finish the queue
  EXPECT_FALSE(r.HasProcessingThread());
  ASSERT_EQ(r.firsts.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r.firsts[i], i);
  EXPECT_NE(r.threads[0], std::this_thread::get_id());
}

TEST(ThreadedFilter, FlushQueueDropsWhatIsPending) {
  Recorder r;
  r.SetThreading(true);
  r.slow = true;
  TSLComponent src;
  TOWSourcePin out(&src, "out", TOWPinDataType::Audio, nullptr);
  Connect(out, r.in);
  TOWStartWaveOperation start(TALWaveFormatExtensible(44100, 2, 16, 3));
  out.Notify(start);
  auto b = IALAudioBuffer::Create(44100, 3, 64, 2, 16);
  for (int i = 0; i < 200; ++i) out.SubmitBuffer(b);
  r.FlushQueue();
  out.Stop();
  EXPECT_LT(r.firsts.size(), 200u);
  EXPECT_EQ(r.QueuedCount(), 0u);
}
