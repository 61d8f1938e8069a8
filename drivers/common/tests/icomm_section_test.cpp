// The channel's shared section: geometry, layout, the lock-free lists under
// concurrent writers, and a reader that survives what a writer may corrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/icomm_section.h"

namespace {

using namespace vyk::icomm;

struct Buffer {
  explicit Buffer(uint32_t payload, uint32_t count) {
    EXPECT_TRUE(geometry_for(payload, count, &g));
    mem.assign(g.section_size, 0);
    section = Section(mem.data(), g);
    section.format(g, 2);
  }
  Geometry g;
  std::vector<uint8_t> mem;
  Section section{nullptr, uint64_t{0}};
};

uint32_t free_count(Section& s) {
  std::vector<uint64_t> taken;
  uint64_t slot = 0;
  while (s.pop_free_slot(&slot)) taken.push_back(slot);
  for (uint64_t t : taken) s.push_free_slot(t);
  return static_cast<uint32_t>(taken.size());
}

struct Sink {
  std::vector<std::string> messages;
  std::vector<uint64_t> dropped;
  uint64_t freed = 0;
  bool fail_allocation = false;
};

ReaderCallbacks callbacks(Sink* sink) {
  ReaderCallbacks cb;
  cb.allocate = [](void* user, uint32_t size) -> void* {
    return static_cast<Sink*>(user)->fail_allocation ? nullptr : std::malloc(size ? size : 1);
  };
  cb.release = [](void*, void* block) { std::free(block); };
  cb.data = [](void* user, void* block, uint32_t length) {
    static_cast<Sink*>(user)->messages.emplace_back(static_cast<char*>(block), length);
    return false;
  };
  cb.user = sink;
  cb.slot_freed = [](void* ctx) { ++static_cast<Sink*>(ctx)->freed; };
  cb.dropped = [](void* ctx, uint64_t first, uint32_t) {
    static_cast<Sink*>(ctx)->dropped.push_back(first);
  };
  cb.context = sink;
  return cb;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

TEST(ICommSection, GeometryRoundsSlotsAndArea) {
  struct Case {
    uint32_t payload, count, slot, slots;
    uint64_t slots_offset;
  } cases[] = {
      {1000, 512, 1024, 512, 24576},  // q = 8232: 2q + 48 = 16512 -> 24576
      {1, 1, 32, 256, 16384},         // the area rounds up to 8,192 bytes
      {24, 1, 32, 256, 16384},       {25, 1, 64, 128, 8192},
      {5000, 3, 5024, 3, 8192},  // 15,072 bytes round up to 16,384, which still hold 3
  };
  for (const Case& c : cases) {
    Geometry g;
    ASSERT_TRUE(geometry_for(c.payload, c.count, &g)) << c.payload;
    EXPECT_EQ(g.slot_size, c.slot) << c.payload;
    EXPECT_EQ(g.slot_count, c.slots) << c.payload;
    EXPECT_EQ(g.queue_size, 16 * c.slots + 40);
    EXPECT_EQ(g.slots_offset, c.slots_offset) << c.payload;
    EXPECT_EQ((g.section_size - g.slots_offset) % 8192, 0u);
  }
  Geometry g;
  EXPECT_FALSE(geometry_for(0, 10, &g));
  EXPECT_FALSE(geometry_for(10, 0, &g));
  EXPECT_FALSE(geometry_for(0xFFFFFFF0u, 4, &g));
}

TEST(ICommSection, FormatWritesHeaderQueuesAndFullFreeList) {
  Buffer b(1000, 512);
  const uint8_t* m = b.mem.data();
  uint32_t w32;
  uint64_t w64;
  std::memcpy(&w32, m, 4);
  EXPECT_EQ(w32, 1016u);
  std::memcpy(&w64, m + 16, 8);
  EXPECT_EQ(w64, 48u + b.g.queue_size);
  std::memcpy(&w64, m + 24, 8);
  EXPECT_EQ(w64, 48u);
  std::memcpy(&w64, m + 32, 8);
  EXPECT_EQ(w64, 2u);
  // The free-slot head points from its own field to the first slot.
  std::memcpy(&w32, m + 8, 4);
  EXPECT_EQ(w32 + 8, b.g.slots_offset);
  // Each queue: the dummy has the value all ones and next counter 0xFFFFF.
  for (uint64_t q : {uint64_t{48}, 48u + uint64_t{b.g.queue_size}}) {
    uint32_t head, tail;
    std::memcpy(&head, m + q, 4);
    std::memcpy(&tail, m + q + 8, 4);
    EXPECT_EQ(head, tail);
    uint32_t next[2];
    std::memcpy(next, m + q + head, 8);
    EXPECT_EQ(next[0], 0u);
    EXPECT_EQ(next[1], kDummyNextCounter);
    std::memcpy(&w64, m + q + head + 8, 8);
    EXPECT_EQ(w64, ~uint64_t{0});
  }
  EXPECT_EQ(free_count(b.section), 512u);
  Section other(b.mem.data(), uint64_t{b.g.section_size});
  ASSERT_TRUE(other.attach());
  EXPECT_EQ(other.geometry().slot_size, 1024u);
  EXPECT_EQ(other.geometry().slot_count, 512u);
  Section shorter(b.mem.data(), uint64_t{b.g.section_size - 8192});
  EXPECT_FALSE(shorter.attach());
}

TEST(ICommSection, MessagesArriveWholeAndInOrderAndFreeTheirSlots) {
  Buffer b(100, 16);  // 128-byte slots, 64 of them, 120 bytes of payload each
  const uint32_t p = b.section.payload_size();
  const uint32_t sizes[] = {0, 1, p - 1, p, p + 1, 3 * p + 7, 64 * p};
  Sink sink;
  ReaderCounts counts;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t n : sizes) {
      ASSERT_EQ(b.section.put_message(pattern(n, static_cast<int>(n)).data(), n),
                Section::Put::done)
          << n;
      EXPECT_EQ(drain_messages(b.section, callbacks(&sink), &counts), DrainEnd::empty);
    }
  }
  ASSERT_EQ(sink.messages.size(), 3 * std::size(sizes));
  for (size_t i = 0; i < sink.messages.size(); ++i) {
    const uint32_t n = sizes[i % std::size(sizes)];
    EXPECT_EQ(sink.messages[i], pattern(n, static_cast<int>(n))) << n;
  }
  EXPECT_EQ(b.section.put_message("x", 64 * p + 1), Section::Put::too_long);
  EXPECT_EQ(free_count(b.section), 64u);
  // No room: the slots taken go back.
  ASSERT_EQ(b.section.put_message(pattern(40 * p, 1).data(), 40 * p), Section::Put::done);
  EXPECT_EQ(b.section.put_message(pattern(30 * p, 1).data(), 30 * p), Section::Put::no_room);
  EXPECT_EQ(free_count(b.section), 24u);
  b.section.set_closing();
  EXPECT_EQ(b.section.put_message("x", 1), Section::Put::closing);
  const uint64_t delivered = counts.delivered;
  EXPECT_EQ(drain_messages(b.section, callbacks(&sink), &counts), DrainEnd::closing);
  EXPECT_EQ(counts.delivered, delivered);
}

TEST(ICommSection, MalformedChainsAreDroppedAndLaterMessagesStillCome) {
  Buffer b(100, 16);
  const uint32_t p = b.section.payload_size();
  // Each kind of broken chain, written as a careless driver would.
  auto bad = [&](int kind) {
    uint64_t a = 0, c = 0;
    ASSERT_TRUE(b.section.pop_free_slot(&a));
    switch (kind) {
      case 0:
        b.section.set_slot(a, static_cast<uint32_t>(a), 2 * p);
        break;  // a loop
      case 1:
        b.section.set_slot(a, static_cast<uint32_t>(b.g.section_size + 64), p + 1);
        break;  // outside
      case 2:
        b.section.set_slot(a, static_cast<uint32_t>(a + 3), p + 1);
        break;  // mid-slot
      case 3:
        b.section.set_slot(a, 0, 65 * p);
        break;  // too long
      case 4:
        ASSERT_TRUE(b.section.pop_free_slot(&c));
        b.section.set_slot(a, static_cast<uint32_t>(c), 4);  // longer chain than the length
        b.section.set_slot(c, 0, 0);
        break;
    }
    ASSERT_TRUE(b.section.enqueue(kToService, a));
  };
  Sink sink;
  ReaderCounts counts;
  for (int kind = 0; kind < 5; ++kind) {
    bad(kind);
    ASSERT_EQ(b.section.put_message("after", 5), Section::Put::done);
  }
  ASSERT_TRUE(b.section.enqueue(kToService, 12345));  // not a slot at all
  ASSERT_EQ(b.section.put_message("last", 4), Section::Put::done);
  EXPECT_EQ(drain_messages(b.section, callbacks(&sink), &counts), DrainEnd::empty);
  EXPECT_EQ(sink.dropped.size(), 6u);
  EXPECT_EQ(counts.malformed, 6u);
  ASSERT_EQ(sink.messages.size(), 6u);
  EXPECT_EQ(sink.messages.back(), "last");
  // Only the overlong chain's second slot is lost: what follows a bad link
  // is never trusted.
  EXPECT_EQ(free_count(b.section), 63u);
}

TEST(ICommSection, AMessageWithoutMemoryIsLostButItsSlotsReturn) {
  Buffer b(100, 16);
  Sink sink;
  sink.fail_allocation = true;
  ASSERT_EQ(b.section.put_message(pattern(500, 3).data(), 500), Section::Put::done);
  ReaderCounts counts;
  EXPECT_EQ(drain_messages(b.section, callbacks(&sink), &counts), DrainEnd::empty);
  EXPECT_EQ(counts.no_memory, 1u);
  EXPECT_EQ(sink.freed, 5u);
  EXPECT_EQ(free_count(b.section), 64u);
}

TEST(ICommSection, ABrokenQueueEndsTheReading) {
  Buffer b(100, 16);
  ASSERT_EQ(b.section.put_message("a", 1), Section::Put::done);
  uint32_t garbage = 7;  // not a node offset
  std::memcpy(b.mem.data() + 48, &garbage, 4);
  Sink sink;
  ReaderCounts counts;
  EXPECT_EQ(drain_messages(b.section, callbacks(&sink), &counts), DrainEnd::broken);
  EXPECT_TRUE(sink.messages.empty());
}

TEST(ICommSection, ConcurrentWritersAndOneReaderLoseNothing) {
  Buffer b(200, 32);
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string m =
            std::to_string(w) + ":" + std::to_string(i) + ":" + pattern((i * 37) % 700, i);
        while (b.section.put_message(m.data(), static_cast<uint32_t>(m.size())) ==
               Section::Put::no_room)
          std::this_thread::yield();
      }
      done.fetch_add(1);
    });
  }
  Sink sink;
  ReaderCounts counts;
  while (done.load() < kWriters || sink.messages.size() < kWriters * kPerWriter) {
    drain_messages(b.section, callbacks(&sink), &counts);
    if (sink.messages.size() >= kWriters * kPerWriter) break;
  }
  for (auto& t : writers) t.join();
  drain_messages(b.section, callbacks(&sink), &counts);
  ASSERT_EQ(sink.messages.size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(counts.malformed, 0u);
  int next[kWriters] = {};
  for (const std::string& m : sink.messages) {
    const int w = std::stoi(m.substr(0, m.find(':')));
    const int i = std::stoi(m.substr(m.find(':') + 1));
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
    EXPECT_EQ(m, std::to_string(w) + ":" + std::to_string(i) + ":" + pattern((i * 37) % 700, i));
  }
  EXPECT_EQ(free_count(b.section), b.g.slot_count);
}

}  // namespace
