// Events of _IqKxConnectorEvents: fired through IDispatch::Invoke to sinks built
// on the generated dispatch table, over a connection point with several sinks.
#include <gtest/gtest.h>

#include <vector>

#include "com/connpt.h"
#include "test_objects.h"

namespace {

using namespace idltest;

// Records what each event delivered so that a test can compare it afterwards. The base class takes
// the Invoke call and routes it to these overrides, so a wrong dispid or argument order shows up
// as a wrong or missing record.
class CEventSink : public com::Object<CEventSink, com::DispatchSink<_IqKxConnectorEvents>> {
 public:
  HRESULT OnGreeting(tagVL_VL_GREETING_RESPONSE nResponse) override {
    // The value is turned into a single digit by adding it to u'0', so a response of 1 is logged
    // as "greeting 1". This works only for values from 0 to 9.
    log.push_back(u"greeting " + std::u16string(1, static_cast<char16_t>(u'0' + nResponse)));
    // The hook runs after the entry is logged, so the event counts as received even when the hook
    // changes the list of sinks.
    if (onEvent) onEvent();
    return S_OK;
  }
  HRESULT OnUserAvailable(BSTR szUserName, BSTR szDisplayName, BSTR szAccount) override {
    log.push_back(Text(szUserName) + u"|" + Text(szDisplayName) + u"|" + Text(szAccount));
    return S_OK;
  }
  HRESULT OnUserUnavailable(BSTR, tagUSER_UNAVAILABLE_REASON nReason) override {
    reason = nReason;
    return S_OK;
  }
  HRESULT OnVoiceMailInfo(BSTR szUserName, LONG rMailID, LONG nSequence, tagVM_STATE nState, BSTR szUserData) override {
    log.push_back(Text(szUserName));
    mailId = rMailID;
    sequence = nSequence;
    state = nState;
    // The pointer itself is tested, since its text form could not show whether the argument was
    // null or an empty string.
    userDataNull = szUserData == nullptr;
    return S_OK;
  }
  HRESULT OnProvideVoiceData(BSTR, LONG rID) override {
    mailId = rID;
    return S_OK;
  }
  HRESULT OnSendLogMessage(LONG nEventID, BSTR szLogMsg) override {
    mailId = nEventID;
    log.push_back(Text(szLogMsg));
    return S_OK;
  }

  std::vector<std::u16string> log;
  // Three handlers write mailId, among them OnSendLogMessage with its event id, so it holds the
  // number from whichever of them ran last.
  LONG mailId = 0, sequence = 0;
  tagVM_STATE state = VMS_UNDEFINED;
  tagUSER_UNAVAILABLE_REASON reason = UUR_NOT_SPECIFIED;
  bool userDataNull = false;
  std::function<void()> onEvent;
};

// A source with the connection point of a KxConnector.
class CSource : public com::Object<CSource, com::ConnectionPointContainer> {
 public:
  // The point is registered with the container here, which is what lets FindConnectionPoint return
  // it for this DIID.
  CSource() : m_events(this, DIID__IqKxConnectorEvents) { AddConnectionPoint(&m_events); }
  template <class F>
  void Fire(F f) {
    // The static_cast from IUnknown is not checked at run time. It is valid only when the stored
    // pointer is the sink's _IqKxConnectorEvents interface and not some other IUnknown of the same
    // object.
    m_events.ForEachSink([&](IUnknown* sink) { f(static_cast<IDispatch*>(static_cast<_IqKxConnectorEvents*>(sink))); });
  }

 private:
  com::ConnectionPoint m_events;
};

TEST(Events, FireHelpersPassEveryArgumentInOrder) {
  auto sink = Make<CEventSink>();
  com::ComPtr<IDispatch> d;
  ASSERT_EQ(sink.As(&d), S_OK);
  com::Bstr user(u"4711"), data(u"exists");
  // The numbers 12 and 3 differ so that swapped arguments would be noticed.
  ASSERT_EQ(_IqKxConnectorEvents_Fire::OnVoiceMailInfo(d.Get(), user.Get(), 12, 3, VMS_READ, data.Get()), S_OK);
  EXPECT_EQ(sink->mailId, 12);
  EXPECT_EQ(sink->sequence, 3);
  EXPECT_EQ(sink->state, VMS_READ);
  EXPECT_FALSE(sink->userDataNull);
  ASSERT_EQ(_IqKxConnectorEvents_Fire::OnVoiceMailInfo(d.Get(), user.Get(), 13, 4, VMS_DELETED, nullptr), S_OK);
  EXPECT_TRUE(sink->userDataNull);
  com::Bstr display(u"Anna"), account(u"CORP\\anna");
  ASSERT_EQ(_IqKxConnectorEvents_Fire::OnUserAvailable(d.Get(), user.Get(), display.Get(), account.Get()), S_OK);
  // The two voice mail events have already logged the user name, so the newest entry is the one to
  // compare.
  EXPECT_EQ(sink->log.back(), u"4711|Anna|CORP\\anna");
  ASSERT_EQ(_IqKxConnectorEvents_Fire::OnUserUnavailable(d.Get(), user.Get(), UUR_KX_DISCONNECTED), S_OK);
  EXPECT_EQ(sink->reason, UUR_KX_DISCONNECTED);
  // Sinks are found by name too.
  DISPID id = 0;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"onsendlogmessage")};
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 6);
}

TEST(Events, TwoSinksOnTheConnectionPointAndUnadviseWhileFiring) {
  auto source = Make<CSource>();
  auto first = Make<CEventSink>();
  auto second = Make<CEventSink>();
  com::ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(source->FindConnectionPoint(DIID__IqKxConnectorEvents, &cp), S_OK);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp->Advise(first->GetUnknown(), &c1), S_OK);
  ASSERT_EQ(cp->Advise(second->GetUnknown(), &c2), S_OK);
  source->Fire([](IDispatch* s) { _IqKxConnectorEvents_Fire::OnGreeting(s, VL_GRT_WRONG_LOGIN); });
  EXPECT_EQ(first->log, std::vector<std::u16string>{u"greeting 1"});
  EXPECT_EQ(second->log, std::vector<std::u16string>{u"greeting 1"});

  // The first sink removes the second in the middle of a round. This relies on sinks being called
  // in the order of their Advise calls; the other way round, the second would already have its
  // entry.
  first->onEvent = [&] { cp->Unadvise(c2); };
  source->Fire([](IDispatch* s) { _IqKxConnectorEvents_Fire::OnGreeting(s, VL_GRT_OK); });
  EXPECT_EQ(first->log.size(), 2u);
  // The second sink keeps its single entry from the first round: once unadvised it is not called,
  // even though the round had already begun.
  EXPECT_EQ(second->log.size(), 1u);
  // The cookie of the first sink must still be valid after the other one was removed during
  // firing.
  EXPECT_EQ(cp->Unadvise(c1), S_OK);
}

}  // namespace
