// The client manager over the fake kernel: the tree's shape and counts under inserts and
// removes, publishing against what an earlier run left, and the connect and disconnect
// requests with their checks and their clean-up.
#include "bsp/usb_server/client_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "oslib/calls/library_calls.h"
#include "tests/unit/usb_server/fake_kernel.h"

namespace {

constexpr const char* kName = "usb_server_connection3";
constexpr const char* kSecond = "usb_server_connection3\\";

// Checks order, parent links and subtree counts; answers the number of nodes.
uint32_t CheckSubtree(ManagedClient* node, ManagedClient* parent, uint64_t low, uint64_t high) {
  if (!node) return 0;
  EXPECT_EQ(node->Parent, parent);
  EXPECT_GE(node->Id, low);
  EXPECT_LE(node->Id, high);
  uint32_t n = 1 + CheckSubtree(node->Left, node, low, uint64_t(node->Id) - 1) +
               CheckSubtree(node->Right, node, uint64_t(node->Id) + 1, high);
  EXPECT_EQ(node->Count, n) << "count of " << node->Id;
  return n;
}

struct TreeTest : ::testing::Test {
  void SetUp() override { fake::Reset(); }
  ClientManager manager{};
  std::vector<ManagedClient> nodes = std::vector<ManagedClient>(200);
};

TEST_F(TreeTest, InsertsFindsAndRemovesKeepingOrderAndCounts) {
  std::mt19937 random(7);
  std::vector<uint32_t> ids(nodes.size());
  for (size_t i = 0; i < ids.size(); i++) ids[i] = uint32_t(i * 37 % 1009);
  std::shuffle(ids.begin(), ids.end(), random);
  std::set<uint32_t> in;
  for (size_t i = 0; i < nodes.size(); i++) {
    nodes[i].Id = ids[i];
    ASSERT_EQ(InsertClient(&manager, &nodes[i]), 0u);
    in.insert(ids[i]);
    ASSERT_EQ(CheckSubtree(manager.Tree, nullptr, 0, UINT32_MAX), in.size());
  }
  // A taken id is refused and leaves every count as it was.
  ManagedClient twin{};
  twin.Id = ids[17];
  EXPECT_EQ(InsertClient(&manager, &twin), 1u);
  EXPECT_EQ(CheckSubtree(manager.Tree, nullptr, 0, UINT32_MAX), in.size());

  // Remove in a shuffled order: leaves, single children and two children all come up.
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (size_t k : order) {
    ManagedClient* found = nullptr;
    ASSERT_EQ(FindClient(&manager, nodes[k].Id, &found), 0u);
    ASSERT_EQ(found, &nodes[k]);
    RemoveClient(&manager, &nodes[k]);
    in.erase(nodes[k].Id);
    EXPECT_EQ(nodes[k].Parent, nullptr);
    EXPECT_EQ(nodes[k].Count, 0u);
    ASSERT_EQ(FindClient(&manager, nodes[k].Id, &found), 1u);
    ASSERT_EQ(CheckSubtree(manager.Tree, nullptr, 0, UINT32_MAX), in.size());
    for (uint32_t id : in) ASSERT_EQ(FindClient(&manager, id, &found), 0u) << id;
  }
  EXPECT_EQ(manager.Tree, nullptr);
}

TEST_F(TreeTest, AParentlessNodeThatIsNotTheRootStopsTheManager) {
  nodes[0].Id = 5;
  ASSERT_EQ(InsertClient(&manager, &nodes[0]), 0u);
  ManagedClient stray{};
  stray.Id = 9;
  stray.Count = 1;
  EXPECT_THROW(RemoveClient(&manager, &stray), std::runtime_error);
  EXPECT_EQ(fake::kernel->assertion, "manager->tree == client");
}

// ---- a manager over the fake kernel ---------------------------------------------------------

struct Counting {
  int connects = 0, disconnects = 0;
  Error connect_answer = Success;
};
Counting* counting;

Error CountConnect(ClientManager*, ManagedClient*) {
  counting->connects++;
  return counting->connect_answer;
}
Error CountDisconnect(ClientManager*, ManagedClient*) {
  counting->disconnects++;
  return Success;
}
uint32_t Nothing(ReceiveCallback*, uint32_t, uint32_t, uint32_t) { return 0; }

const ClientManagerDescriptor kDescriptor = {
    kName,
    "elm_garnet_sunbeams9",
    0x8794E,
    7,
    {CountConnect, CountDisconnect, {nullptr, nullptr, Nothing, Nothing}}};

struct ManagerTest : ::testing::Test {
  void SetUp() override {
    fake::Reset();
    counting = &count;
  }
  ClientManager* Create() {
    ClientManager** cell = nullptr;
    EXPECT_EQ(CreateManagedService(&cell, &kDescriptor, service(), 0x5a5a), Success);
    return cell ? *cell : nullptr;
  }
  CallbackService* service() { return reinterpret_cast<CallbackService*>(&service_record); }
  // A region the module lends, fresh in the fake's table.
  Object Lend(uint32_t size) { return fake::kernel->Region(0x01040000, size); }
  // A listener call as the kernel delivers it: the record as data, an object behind it.
  uint32_t Call(ClientManager* m, void* record, uint32_t bytes, Object object) {
    MessageBuffer* list = m->Listener->List;
    memcpy(m->Listener->Buffer, record, bytes);
    list[0] = MessageBuffer{kBufferData, uint32_t(uintptr_t(m->Listener->Buffer)), bytes, bytes};
    list[1] = MessageBuffer{kBufferObjectMoved, object, 0, object ? 1u : 0u};
    uint32_t answer = DispatchClientManagerRequest(m->Listener->Callback, uint32_t(uintptr_t(m)),
                                                   WaitingForAReply, 0);
    memcpy(record, m->Listener->Buffer, bytes);
    return answer;
  }
  Counting count;
  CallbackService service_record{};
};

TEST_F(ManagerTest, PublishesAFreshPairAndListensOnTheBackslashEnd) {
  ClientManager* m = Create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(fake::kernel->names.count(kName), 1u);
  EXPECT_EQ(fake::kernel->names.count(kSecond), 1u);
  ASSERT_EQ(fake::kernel->callbacks.size(), 1u);
  Object listening = fake::kernel->callbacks[0]->Connection;
  EXPECT_EQ(fake::kernel->Resolve(listening), fake::kernel->names[kSecond]);
  EXPECT_EQ(fake::kernel->Resolve(m->Listener->Published), fake::kernel->names[kName]);
  // The template's own name is never published.
  for (auto& [name, object] : fake::kernel->names) EXPECT_NE(name, "client_manager_connection");
}

TEST_F(ManagerTest, PublishingTakesWhatAnEarlierRunLeft) {
  struct Row {
    const char* what;
    bool plain, second;
    std::vector<std::string> deletes;
    bool fresh;
  } rows[] = {
      {"both: reused", true, true, {}, false},
      {"only the plain name", true, false, {std::string("delete ") + kName}, true},
      {"only the backslash name", false, true, {std::string("delete ") + kSecond}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::Reset();
    Object a = 0, b = 0;
    CreateConnection(&a, &b);
    if (row.plain) fake::kernel->names[kName] = a;
    if (row.second) fake::kernel->names[kSecond] = b;
    fake::kernel->log.clear();
    ClientManager* m = Create();
    ASSERT_NE(m, nullptr);
    std::vector<std::string> deletes, registers;
    for (auto& line : fake::kernel->log) {
      if (line.rfind("delete ", 0) == 0) deletes.push_back(line);
      if (line.rfind("register ", 0) == 0) registers.push_back(line);
    }
    EXPECT_EQ(deletes, row.deletes);
    EXPECT_EQ(registers.size(), row.fresh ? 2u : 0u);
    EXPECT_EQ(fake::kernel->names.size(), 2u);
    EXPECT_EQ(fake::kernel->objects.at(fake::kernel->names[kName]).pair,
              fake::kernel->objects.at(fake::kernel->names[kSecond]).pair);
  }
}

TEST_F(ManagerTest, ConnectNeedsARegionThatHoldsRecordListAndBuffer) {
  ClientManager* m = Create();
  uint32_t minimum = ManagedClientMinimumRegion(7);
  struct Row {
    uint32_t size;
    Error status;
  } rows[] = {
      {16, ArgumentError}, {minimum - 1, ArgumentError}, {minimum, Success}, {16384, Success}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    Object region = Lend(row.size);
    ManagerConnectRecord r = {kManagerConnectRequest, 99, 0x1234, 0, 1, 0, 1, 1};
    EXPECT_EQ(Call(m, &r, sizeof r, region), 0u);
    EXPECT_EQ(Error(r.Status), row.status);
    EXPECT_FALSE(fake::kernel->Open(region)) << "the handle sent is consumed";
    MessageBuffer* list = m->Listener->List;
    if (row.status == Success) {
      EXPECT_EQ(r.ServiceId, 0x8794Eu);
      EXPECT_EQ(list[3].Flags, kBufferLast | kBufferObjectMoved);
      EXPECT_TRUE(fake::kernel->Open(list[3].Address));
      ManagedClient* client = nullptr;
      ASSERT_EQ(FindClient(m, r.ClientId, &client), 0u);
      EXPECT_EQ(client->Word, 0x1234u);
      // The list's first entry points at the buffer behind the list, inside the region.
      auto& bytes = fake::kernel->Bytes(client->Region);
      uint32_t end = uint32_t(uintptr_t(bytes.data())) + row.size;
      EXPECT_EQ(client->List[0].Address, uint32_t(uintptr_t(client->List + 7)));
      EXPECT_EQ(client->List[0].Address + client->List[0].Length, end);
      EXPECT_EQ(client->List[6].Flags, kBufferLast | kBufferReceiveAny);
    } else {
      EXPECT_EQ(list[3].Flags, kBufferLast | kBufferValue);
    }
  }
  EXPECT_EQ(count.connects, 2);
}

TEST_F(ManagerTest, ConnectWithoutTheWantWordsAnswersMustNotBeNull) {
  ClientManager* m = Create();
  for (int missing = 0; missing < 3; missing++) {
    SCOPED_TRACE(missing);
    Object region = Lend(4096);
    ManagerConnectRecord r = {kManagerConnectRequest, 0, 0, 0, 1, 0, 1, 1};
    uint32_t* want[] = {&r.WantId, &r.WantServiceId, &r.WantConnection};
    *want[missing] = 0;
    Call(m, &r, sizeof r, region);
    EXPECT_EQ(Error(r.Status), MustNotBeNULL);
    EXPECT_FALSE(fake::kernel->Open(region));
  }
  EXPECT_EQ(m->Tree, nullptr);
}

TEST_F(ManagerTest, AFailedConnectLeavesNothingBehind) {
  const char* steps[] = {"SplitMemoryRegion", "MapMemory",          "CreateConnection",
                         "UsbLinkObject",     "AddReceiveCallback", "connect handler"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    fake::Reset();
    count = Counting{};
    ClientManager* m = Create();
    size_t objects = fake::kernel->objects.size();
    size_t callbacks = fake::kernel->callbacks.size();
    if (std::string(step) == "connect handler")
      count.connect_answer = Failure;
    else
      fake::kernel->fail_at[step] = fake::kernel->calls[step] + 1;
    Object region = Lend(4096);
    ManagerConnectRecord r = {kManagerConnectRequest, 0, 0, 0, 1, 0, 1, 1};
    Call(m, &r, sizeof r, region);
    EXPECT_NE(Error(r.Status), Success);
    EXPECT_EQ(fake::kernel->objects.size(), objects) << "ends, links, mappings and regions";
    EXPECT_EQ(fake::kernel->callbacks.size(), callbacks);
    EXPECT_EQ(m->Tree, nullptr);
  }
}

TEST_F(ManagerTest, DisconnectNeedsTheClientsOwnEnd) {
  ClientManager* m = Create();
  ManagerConnectRecord a = {kManagerConnectRequest, 0, 1, 0, 1, 0, 1, 1};
  Call(m, &a, sizeof a, Lend(4096));
  Object a_end = m->Listener->List[3].Address;
  ManagerConnectRecord b = {kManagerConnectRequest, 0, 2, 0, 1, 0, 1, 1};
  Call(m, &b, sizeof b, Lend(4096));
  Object b_end = m->Listener->List[3].Address;
  ASSERT_EQ(Error(a.Status), Success);
  ASSERT_EQ(Error(b.Status), Success);

  // b's end with a's id: refused, a stays connected.
  ManagerDisconnectRecord d = {kManagerDisconnectRequest, 0, a.ClientId, 1};
  Call(m, &d, sizeof d, b_end);
  EXPECT_EQ(Error(d.Status), Failure);
  ManagedClient* client = nullptr;
  EXPECT_EQ(FindClient(m, a.ClientId, &client), 0u);
  EXPECT_EQ(count.disconnects, 0);

  // An id nobody has.
  Object other = 0, spare = 0;
  CreateConnection(&other, &spare);
  d = {kManagerDisconnectRequest, 0, 0xdead, 1};
  Call(m, &d, sizeof d, other);
  EXPECT_EQ(Error(d.Status), Failure);

  // No out word for the region: the end sent is closed.
  d = {kManagerDisconnectRequest, 0, a.ClientId, 0};
  Call(m, &d, sizeof d, spare);
  EXPECT_EQ(Error(d.Status), MustNotBeNULL);
  EXPECT_FALSE(fake::kernel->Open(spare));

  // a's own end: the region comes back and a is gone.
  size_t callbacks = fake::kernel->callbacks.size();
  d = {kManagerDisconnectRequest, 0, a.ClientId, 1};
  Call(m, &d, sizeof d, a_end);
  EXPECT_EQ(Error(d.Status), Success);
  MessageBuffer* list = m->Listener->List;
  EXPECT_EQ(list[3].Flags, kBufferLast | kBufferObjectMoved);
  EXPECT_TRUE(fake::kernel->Open(list[3].Address));
  EXPECT_FALSE(fake::kernel->objects.at(list[3].Address).mapped);
  EXPECT_EQ(FindClient(m, a.ClientId, &client), 1u);
  EXPECT_EQ(FindClient(m, b.ClientId, &client), 0u);
  EXPECT_EQ(fake::kernel->callbacks.size(), callbacks - 1);
  EXPECT_EQ(count.disconnects, 1);
}

TEST_F(ManagerTest, VersionAndRefusedCodes) {
  ClientManager* m = Create();
  ManagerVersionRecord v = {kManagerVersionRequest, 7, 0, 1};
  Call(m, &v, sizeof v, 0);
  EXPECT_EQ(v.Status, 0u);
  EXPECT_EQ(v.Version, kManagerVersion);
  EXPECT_EQ(m->Listener->List[1].Flags, kBufferLast | kBufferData);
  uint32_t refused[3] = {kManagerRefusedRequest, 0, 0};
  Call(m, refused, sizeof refused, 0);
  EXPECT_EQ(Error(refused[1]), Failure);
  // Not a call: only re-armed.
  EXPECT_EQ(DispatchClientManagerRequest(m->Listener->Callback, uint32_t(uintptr_t(m)), 0, 0), 1u);
  EXPECT_EQ(m->Listener->List[0].Address, uint32_t(uintptr_t(m->Listener->Buffer)));
  EXPECT_EQ(m->Listener->List[3].Flags, kBufferLast | kBufferReceiveAny);
}

}  // namespace
