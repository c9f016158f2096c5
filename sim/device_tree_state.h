// The device tree's state inside the machine. Internal to sim/.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/device_tree.h"

namespace sim {

// One device node. Node n is nodes[n - 1]; node 1 is the root, which has no parent.
struct TreeNode {
  uint32_t parent = 0;  // 0: none
  std::wstring driverKey;
  std::wstring instanceId;
  int adapter = -1;  // the adapter this node is, if any
};

struct TreeAdapter {
  AdapterSetup setup;
  uint32_t node = 0;
};

struct TreeDisk {
  int number = 0;
  DiskPlacement placement;
  uint32_t node = 0;
};

struct TreeVolume {
  VolumeSetup setup;
  std::wstring name;  // "\\?\Volume{...}\"
  uint32_t node = 0;
};

// A device information set: what it lists, in order.
struct InfoSet {
  bool interfaces = false;  // a device-interface set, else a set of devices
  platform::Guid guid{};    // the interface class, or the setup class
  struct Member {
    std::wstring path;  // interface path (interface sets)
    uint32_t node = 0;
  };
  std::vector<Member> members;
};

struct TreeState {
  std::vector<TreeNode> nodes{TreeNode{}};  // the root
  std::vector<TreeAdapter> adapters;
  std::vector<TreeDisk> disks;
  std::vector<TreeVolume> volumes;
  // Volume indices by interface path, GUID name and mount path, each upper-cased: a machine
  // of hundreds of volumes answers every lookup without a scan.
  std::map<std::wstring, size_t> volumeByPath, volumeByName, volumeByMount;
  std::wstring systemDirectory = L"C:\\Windows\\system32";
  std::map<uintptr_t, InfoSet> sets;
  uintptr_t nextSet = 0;

  uint32_t AddNode(uint32_t parent, std::wstring driverKey, std::wstring instanceId);
  const TreeNode* Node(uint32_t n) const;
  const TreeDisk* DiskByNumber(int number) const;
  const TreeAdapter* AdapterOfDisk(int number) const;
  static std::wstring Key(const std::wstring& text);  // upper-cased
  TreeVolume* Volume(const std::map<std::wstring, size_t>& index, const std::wstring& text);
};

}  // namespace sim
