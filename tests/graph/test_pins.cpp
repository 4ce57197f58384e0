#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TOWOperationQueue.h"
#include "TOWPin.h"
#include "TSLComponent.h"

using namespace qx;

namespace {

struct Received {
  const TOWPin* sender;
  TOWOperationKind kind;
};

// A component with one input and one output that records what reaches it.
class Probe : public TSLComponent {
 public:
  explicit Probe(std::string name, TOWPinDataType type = TOWPinDataType::Audio)
      : TSLComponent(std::move(name)),
        in(this, "in", type,
           [this](TOWPin& s, TOWOperation& op) {
             seenIn.push_back({&s, op.Kind()});
             return answer;
           }),
        out(this, "out", type, [this](TOWPin& s, TOWOperation& op) {
          seenOut.push_back({&s, op.Kind()});
          return answer;
        }) {}
  ~Probe() override { DisconnectPins(); }

  bool answer = true;
  std::vector<Received> seenIn, seenOut;
  TOWSinkPin in;
  TOWSourcePin out;
};

}  // namespace

TEST(Pins, OutputFeedsManyInputsAndAnInputHasOneSource) {
  Probe a("a"), b("b"), c("c"), d("d");
  ASSERT_TRUE(Connect(a.out, b.in));
  ASSERT_TRUE(Connect(a.out, c.in));
  EXPECT_EQ(a.out.SinkCount(), 2u);
  EXPECT_EQ(b.in.Source(), &a.out);

  // Feeding c from d takes it away from a.
  ASSERT_TRUE(Connect(d.out, c.in));
  EXPECT_EQ(a.out.SinkCount(), 1u);
  EXPECT_EQ(c.in.Source(), &d.out);

  Probe bin("bin", TOWPinDataType::Binary);
  EXPECT_FALSE(Connect(a.out, bin.in));  // audio into a binary pin
  EXPECT_FALSE(bin.in.IsConnected());
}

TEST(Pins, OperationsReachTheDispatchRoutineWithTheSendingPin) {
  Probe a("a"), b("b"), c("c");
  Connect(a.out, b.in);
  Connect(a.out, c.in);
  c.answer = false;

  EXPECT_TRUE(a.out.SubmitBuffer(IALAudioBuffer::Create(44100, 3, 16, 2, 16)));
  EXPECT_TRUE(a.out.Stop());
  ASSERT_EQ(b.seenIn.size(), 2u);
  EXPECT_EQ(b.seenIn[0].sender, &a.out);
  EXPECT_EQ(b.seenIn[0].kind, TOWOperationKind::SuppliedBuffer);
  EXPECT_EQ(b.seenIn[1].kind, TOWOperationKind::Stop);
  EXPECT_EQ(c.seenIn.size(), 2u);
  b.answer = false;
  EXPECT_FALSE(a.out.EndStop());  // no receiver handled it

  // Upstream: from an input pin to the output pin that feeds it.
  TSLComponent pump;
  EXPECT_TRUE(b.in.MasterPump(&pump));
  ASSERT_EQ(a.seenOut.size(), 1u);
  EXPECT_EQ(a.seenOut[0].sender, &b.in);
  EXPECT_EQ(a.seenOut[0].kind, TOWOperationKind::MasterPump);

  Probe lonely("lonely");
  EXPECT_FALSE(lonely.in.MasterPump(&pump));
  EXPECT_FALSE(lonely.out.Stop());
}

TEST(Pins, ReceiversMayChangeTheOperationOnItsWay) {
  // The pump negotiation: a downstream component claims the request and the source sees
  // the claim when the call returns.
  TSLComponent player, decoder;
  TOWSourcePin out(&player, "out", TOWPinDataType::Binary, nullptr);
  TOWSinkPin in(&decoder, "in", TOWPinDataType::Binary, [&](TOWPin&, TOWOperation& op) {
    if (auto* r = op.As<TOWPumpRequestOperation>()) {
      r->Pump = &decoder;
      r->PumpType = TOWPumpType::ptHardware;
    }
    return true;
  });
  Connect(out, in);
  TOWPumpRequestOperation req(&player, 0, TOWPumpType::ptSlave);
  out.Notify(req);
  EXPECT_EQ(req.Pump, &decoder);
  EXPECT_EQ(req.PumpType, TOWPumpType::ptHardware);
}

TEST(Pins, RewiringInsideADeliveryIsRefused) {
  Probe a("a"), c("c");
  TSLComponent owner;
  bool threw = false;
  TOWSinkPin in(&owner, "in", TOWPinDataType::Audio, [&](TOWPin&, TOWOperation&) {
    try {
      Connect(a.out, c.in);
    } catch (const std::logic_error&) {
      threw = true;
    }
    return true;
  });
  Connect(a.out, in);
  a.out.Stop();
  EXPECT_TRUE(threw);
  EXPECT_FALSE(c.in.IsConnected());
}

TEST(Pins, DisconnectWaitsForDeliveriesInFlight) {
  // A delivery running on another thread while the UI thread disconnects: once Disconnect
  // returns, the receiver is never entered again and may be destroyed.
  TSLComponent src;
  TOWSourcePin out(&src, "out", TOWPinDataType::Audio, nullptr);
  std::atomic<bool> inside{false}, release{false}, disconnected{false}, lateEntry{false};
  TSLComponent slowOwner;
  TOWSinkPin slow(&slowOwner, "slow", TOWPinDataType::Audio, [&](TOWPin&, TOWOperation&) {
    if (disconnected) lateEntry = true;
    inside = true;
    while (!release) std::this_thread::yield();
    return true;
  });
  Connect(out, slow);
  std::thread audio([&] { out.Stop(); });
  while (!inside) std::this_thread::yield();
  std::thread ui([&] {
    out.Disconnect(slow);
    disconnected = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(disconnected);  // still delivering
  release = true;
  audio.join();
  ui.join();
  EXPECT_TRUE(disconnected);
  out.Stop();
  EXPECT_FALSE(lateEntry);
}

TEST(Pins, DestroyedComponentsLeaveNoDanglingLinks) {
  Probe a("a");
  {
    Probe b("b");
    Connect(a.out, b.in);
    Connect(b.out, a.in);
  }
  EXPECT_EQ(a.out.SinkCount(), 0u);
  EXPECT_FALSE(a.in.IsConnected());
  EXPECT_FALSE(a.out.Stop());
}

TEST(OperationQueue, KeepsOrderFrontInsertsAndOwnsItsSamples) {
  TOWOperationQueue q;
  auto buffer = IALAudioBuffer::Create(44100, 3, 4, 2, 16);
  buffer->SetSample(0, 0, 11);
  q.Push(TOWSuppliedBufferOperation(buffer));
  q.Push(TOWStopOperation(true));
  q.PushBack(TALInternalStartWaveOperation("b.wav", TALWaveFormatExtensible(48000, 2, 24, 3)));
  buffer->SetSample(0, 0, 99);  // the sender reuses its buffer
  EXPECT_EQ(q.Count(), 3u);

  auto first = q.Pop();
  ASSERT_EQ(first->Kind(), TOWOperationKind::InternalStartWave);
  EXPECT_EQ(first->As<TALInternalStartWaveOperation>()->FileName, "b.wav");
  EXPECT_EQ(first->As<TALInternalStartWaveOperation>()->Format.SampleRate(), 48000u);
  auto second = q.Pop();
  ASSERT_NE(second->As<TOWSuppliedBufferOperation>(), nullptr);
  EXPECT_EQ(second->As<TOWSuppliedBufferOperation>()->Audio->GetSample(0, 0), 11);
  EXPECT_TRUE(q.Pop()->As<TOWStopOperation>()->EndStop);
  EXPECT_EQ(q.Pop(), nullptr);
  q.Push(TOWStopOperation());
  q.Clear();
  EXPECT_EQ(q.Count(), 0u);
}
