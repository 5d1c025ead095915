// Where profiles, their message services and their sections are kept. All calls are made with
// the store's lock held; changes are written by the caller's store transaction.
#pragma once

#include <string>
#include <vector>

#include "propval.h"
#include "store.h"

namespace mapi::detail {

struct ServiceInfo {
  std::string uid;  // 16 bytes
  std::u16string name;
  std::u16string display_name;
};

class ProfileStorage {
 public:
  virtual ~ProfileStorage() = default;
  virtual bool Exists(const std::u16string& profile) = 0;
  virtual std::vector<std::u16string> List() = 0;
  virtual HRESULT Create(const std::u16string& profile) = 0;
  virtual HRESULT Delete(const std::u16string& profile) = 0;
  virtual HRESULT Rename(const std::u16string& from, const std::u16string& to) = 0;
  virtual std::vector<ServiceInfo> Services(const std::u16string& profile) = 0;
  virtual HRESULT AddService(const std::u16string& profile, const ServiceInfo& service) = 0;
  virtual HRESULT DeleteService(const std::u16string& profile, const std::string& uid) = 0;
  virtual PropMap ReadSection(const std::u16string& profile, const std::string& uid) = 0;
  virtual HRESULT WriteSection(const std::u16string& profile, const std::string& uid, const PropMap& props) = 0;
};

// Profiles kept as nodes of the embedded store's database.
std::unique_ptr<ProfileStorage> StoreProfiles(Store& store);

}  // namespace mapi::detail
