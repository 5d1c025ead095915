// Where profiles, their message services and their sections are kept: the registry store of the
// account the process runs as, under
// HKEY_CURRENT_USER\Software\TARVIX\Veltrane\MAPI\Profiles\<profile>, with one subkey per
// message service (Services\<uid>) and per section (Sections\<uid>, one binary value per property,
// named by its tag). Every process of that account shares them;
// another account has profiles of its own, also of the same names. An account without a registry
// store has no profiles, and making one fails with HRESULT_FROM_WIN32(ERROR_CANTOPEN). Each call is
// one change of its own; a rename is one change, so a profile is never lost halfway.
#pragma once

#include <string>
#include <vector>

#include "propval.h"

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

ProfileStorage& Profiles();

}  // namespace mapi::detail
