// The option automaton: every one of the 160 cells of its state table, driven through
// tfPppAutomaton with actions that record what they were asked to do, against the table as
// this link defines it; and the cells where that table departs from RFC 1661's, named.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
const char* kEvents[16] = {"Up", "Down", "Open", "Close", "TO+", "TO-", "RCR+", "RCR-",
                           "RCA", "RCN", "RTR", "RTA", "RUC", "RXJ+", "RXJ-", "RXR"};
const char* kActions[14] = {"tls", "tlf", "tlu", "tld", "irc", "zrc", "scr",
                            "sca", "scn", "scj", "str", "sta", "ser", "d"};

// The link's table: "next actions" per cell, "-" for none.
const char* kTable[10][16] = {
    {"2 -", "0 d", "1 tls", "0 -", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d", "0 d"},
    {"6 irc,scr", "1 d", "1 -", "0 tlf", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d", "1 d"},
    {"2 d", "0 -", "6 irc,scr", "2 -", "2 d", "2 d", "2 sta", "2 sta", "2 sta", "2 sta", "2 sta", "2 -", "2 scj", "2 -", "2 tlf", "2 d"},
    {"3 d", "1 tls", "3 -", "2 -", "3 d", "3 d", "8 irc,scr,sca", "6 irc,scr,scn", "3 sta", "3 sta", "3 sta", "3 -", "3 scj", "3 -", "3 tlf", "3 d"},
    {"4 d", "0 -", "5 -", "4 -", "4 str", "2 tlf", "4 d", "4 -", "4 -", "4 -", "4 sta", "2 tlf", "4 scj", "4 -", "2 tlf", "4 d"},
    {"5 d", "1 -", "5 -", "4 -", "5 str", "3 tlf", "5 d", "5 -", "5 -", "5 -", "5 sta", "3 tlf", "5 scj", "5 -", "3 tlf", "5 d"},
    {"6 d", "1 -", "6 -", "4 irc,str", "6 scr", "3 tlf", "8 sca", "6 scn", "7 irc", "6 irc,scr", "6 sta", "6 -", "6 scj", "6 -", "3 tlf", "6 d"},
    {"7 d", "1 -", "7 -", "4 irc,str", "6 scr", "3 tlf", "9 sca,tlu", "7 scn", "6 scr", "6 scr", "6 sta", "6 -", "7 scj", "6 -", "3 tlf", "7 d"},
    {"8 d", "1 -", "8 -", "4 irc,str", "8 scr", "3 tlf", "8 sca", "6 scn", "9 tlu", "8 irc,scr", "6 sta", "8 -", "8 scj", "8 -", "3 tlf", "8 d"},
    {"9 d", "1 tld", "9 -", "4 tld,irc,str", "9 d", "9 d", "8 tld,scr,sca", "6 scr,scn", "9 -", "9 -", "5 tld,sta,zrc", "6 tld,scr", "9 scj", "9 -", "5 tld,irc,str", "9 ser"},
};

// RFC 1661's table as the RFC gives it; "x" marks an event the RFC calls impossible there.
const char* kRfc[10][16] = {
    {"2 -", "x", "1 tls", "0 -", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"},
    {"6 irc,scr", "x", "1 -", "0 tlf", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"},
    {"x", "0 -", "6 irc,scr", "2 -", "x", "x", "2 sta", "2 sta", "2 sta", "2 sta", "2 sta", "2 -", "2 scj", "2 -", "2 tlf", "2 -"},
    {"x", "1 tls", "3 -", "2 -", "x", "x", "8 irc,scr,sca", "6 irc,scr,scn", "3 sta", "3 sta", "3 sta", "3 -", "3 scj", "3 -", "3 tlf", "3 -"},
    {"x", "0 -", "5 -", "4 -", "4 str", "2 tlf", "4 -", "4 -", "4 -", "4 -", "4 sta", "2 tlf", "4 scj", "4 -", "2 tlf", "4 -"},
    {"x", "1 -", "5 -", "4 -", "5 str", "3 tlf", "5 -", "5 -", "5 -", "5 -", "5 sta", "3 tlf", "5 scj", "5 -", "3 tlf", "5 -"},
    {"x", "1 -", "6 -", "4 irc,str", "6 scr", "3 tlf", "8 sca", "6 scn", "7 irc", "6 irc,scr", "6 sta", "6 -", "6 scj", "6 -", "3 tlf", "6 -"},
    {"x", "1 -", "7 -", "4 irc,str", "6 scr", "3 tlf", "9 sca,tlu", "7 scn", "6 scr", "6 scr", "6 sta", "6 -", "7 scj", "6 -", "3 tlf", "7 -"},
    {"x", "1 -", "8 -", "4 irc,str", "8 scr", "3 tlf", "8 sca", "6 scn", "9 irc,tlu", "8 irc,scr", "6 sta", "8 -", "8 scj", "8 -", "3 tlf", "8 -"},
    {"x", "1 tld", "9 -", "4 tld,irc,str", "x", "x", "8 tld,scr,sca", "6 tld,scr,scn", "6 tld,scr", "6 tld,scr", "5 tld,zrc,sta", "6 tld,scr", "9 scj", "9 -", "5 tld,irc,str", "9 ser"},
};

// The cells where the link's table departs from the RFC's (beyond dropping the packet of an
// event the RFC does nothing with): state, event.
const std::pair<int, int> kDeparting[] = {
    {8, 8},   // Ack-Sent, RCA: tlu without irc
    {9, 7},   // Opened, RCR-: scr, scn without tld
    {9, 8},   // Opened, RCA: stays, no action
    {9, 9},   // Opened, RCN: stays, no action
    {9, 10},  // Opened, RTR: tld, sta, zrc in that order
};

std::vector<uint8_t> g_log;
template <uint8_t A>
int32_t record(PppLink*, NetPacket*) {
  g_log.push_back(A);
  return 0;
}
const PppAction kRecording[14] = {record<0>, record<1>, record<2>,  record<3>,  record<4>,
                                  record<5>, record<6>, record<7>,  record<8>,  record<9>,
                                  record<10>, record<11>, record<12>, record<13>};

std::string cellOf(const PppCell& c) {
  std::string s = std::to_string(c.next) + " ";
  bool any = false;
  for (uint8_t a : c.actions) {
    if (a >= TF_PPP_ACTIONS) break;
    if (any) s += ",";
    s += kActions[a];
    any = true;
  }
  return any ? s : s + "-";
}

std::string run(uint8_t state, uint8_t event) {
  static PppLink link;
  static PppControlProtocol cp;
  std::memset(&link, 0, sizeof link);
  std::memset(&cp, 0, sizeof cp);
  cp.actions = kRecording;
  cp.state = state;
  link.protocols[0] = &cp;
  g_log.clear();
  EXPECT_EQ(tfPppAutomaton(&link, nullptr, event, 0), 0);
  std::string s = std::to_string(cp.state) + " ";
  for (size_t i = 0; i < g_log.size(); ++i) s += (i ? "," : "") + std::string(kActions[g_log[i]]);
  return g_log.empty() ? s + "-" : s;
}

TEST(ppp_automaton, EveryCellAsTheTableSays) {
  for (uint8_t s = 0; s < 10; ++s) {
    for (uint8_t e = 0; e < 16; ++e) {
      EXPECT_EQ(run(s, e), kTable[s][e]) << "state " << int(s) << " " << kEvents[e];
      EXPECT_EQ(cellOf(tfPppStateTable[s][e]), kTable[s][e]) << "state " << int(s) << " " << kEvents[e];
    }
  }
}

// Where the RFC has no action (or calls the event impossible) the link drops the packet, and
// apart from the named cells it does what the RFC does.
TEST(ppp_automaton, DepartsFromTheRfcOnlyInTheNamedCells) {
  std::map<std::pair<int, int>, bool> named;
  for (auto c : kDeparting) named[c] = true;
  int departing = 0;
  for (int s = 0; s < 10; ++s) {
    for (int e = 0; e < 16; ++e) {
      std::string ours = kTable[s][e], rfc = kRfc[s][e];
      std::string expected = rfc;
      if (rfc == "x") expected = std::to_string(s) + " d";
      else if (ours == rfc.substr(0, rfc.size() - 1) + "d" && rfc.back() == '-') expected = ours;
      bool same = ours == expected;
      if (named.count({s, e})) {
        EXPECT_FALSE(same) << "state " << s << " " << kEvents[e] << " was named as departing";
        ++departing;
      } else {
        EXPECT_TRUE(same) << "state " << s << " " << kEvents[e] << ": " << ours << " vs RFC " << rfc;
      }
    }
  }
  EXPECT_EQ(departing, 5);
}

// An action that fails puts the old state back and stops the list.
TEST(ppp_automaton, FailingActionRestoresTheState) {
  static PppLink link;
  static PppControlProtocol cp;
  std::memset(&link, 0, sizeof link);
  PppAction failing[14];
  std::memcpy(failing, kRecording, sizeof failing);
  failing[TF_PPP_IRC] = [](PppLink*, NetPacket*) -> int32_t {
    g_log.push_back(TF_PPP_IRC);
    return TF_ENOBUFS;
  };
  cp = PppControlProtocol{};
  cp.actions = failing;
  cp.state = TF_PPP_STOPPED;
  link.protocols[0] = &cp;
  g_log.clear();
  EXPECT_EQ(tfPppAutomaton(&link, nullptr, TF_PPP_RCR_PLUS, 0), TF_ENOBUFS);
  EXPECT_EQ(cp.state, TF_PPP_STOPPED);
  EXPECT_EQ(g_log, std::vector<uint8_t>{TF_PPP_IRC});
}
}  // namespace
