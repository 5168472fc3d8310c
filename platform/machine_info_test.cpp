// Contract of the machine queries on every platform: what a real machine has, in the units the
// interface promises.
#include "platform/machine_info.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MachineInfoContractTest, MemoryAndSystemVolumeArePlausible) {
  MachineInfo& machine = SystemMachineInfo();
  MemoryStatus memory;
  Error error;
  ASSERT_TRUE(machine.QueryMemoryStatus(&memory, &error)) << error.text;
  EXPECT_GT(memory.total_physical_bytes, 64u << 20);
  EXPECT_GT(memory.available_physical_bytes, 0u);
  EXPECT_LE(memory.available_physical_bytes, memory.total_physical_bytes);

  VolumeSpace volume;
  ASSERT_TRUE(machine.QuerySystemVolumeSpace(&volume, &error)) << error.text;
  EXPECT_GT(volume.total_bytes, 0u);
  EXPECT_LE(volume.available_bytes, volume.total_bytes);
}

}  // namespace
}  // namespace platform
