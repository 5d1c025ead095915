// Profile administration: IProfAdmin, IMsgServiceAdmin and profile sections. The one message
// service offered is "MSEMS"; configuring it resolves the unresolved server and mailbox against
// the embedded store and records the home server and user in the global profile section.
#include <random>

#include "entryid.h"
#include "mapi/util.h"
#include "objects.h"
#include "profile_storage.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace mapi::detail {

namespace {

class NodeProfiles final : public ProfileStorage {
 public:
  explicit NodeProfiles(Store& store) : store_(store) {}

  Node* Find(const std::u16string& profile) {
    return store_.FindChildByKey(0, Kind::Profile, win32::ToUtf8(profile));
  }
  bool Exists(const std::u16string& profile) override { return Find(profile) != nullptr; }
  std::vector<std::u16string> List() override {
    std::vector<std::u16string> out;
    for (Node* n : store_.Children(0, Kind::Profile)) out.push_back(win32::FromUtf8(n->key));
    return out;
  }
  HRESULT Create(const std::u16string& profile) override {
    if (Find(profile)) return MAPI_E_NO_ACCESS;
    store_.Create(Kind::Profile, 0, kRoleNone, win32::ToUtf8(profile));
    return S_OK;
  }
  HRESULT Delete(const std::u16string& profile) override {
    Node* p = Find(profile);
    if (!p) return MAPI_E_NOT_FOUND;
    store_.Erase(p->id);
    return S_OK;
  }
  HRESULT Rename(const std::u16string& from, const std::u16string& to) override {
    Node* p = Find(from);
    if (!p) return MAPI_E_NOT_FOUND;
    Node* q = Find(to);
    if (q && q != p) return MAPI_E_NO_ACCESS;
    p->key = win32::ToUtf8(to);
    store_.Touch(p->id);
    return S_OK;
  }
  std::vector<ServiceInfo> Services(const std::u16string& profile) override {
    std::vector<ServiceInfo> out;
    Node* p = Find(profile);
    if (!p) return out;
    for (Node* s : store_.Children(p->id, Kind::Service))
      out.push_back({s->key, GetString(s->props, PR_SERVICE_NAME_W), GetString(s->props, PR_DISPLAY_NAME_W)});
    return out;
  }
  HRESULT AddService(const std::u16string& profile, const ServiceInfo& service) override {
    Node* p = Find(profile);
    if (!p) return MAPI_E_NOT_FOUND;
    Node& s = store_.Create(Kind::Service, p->id, kRoleNone, service.uid);
    Put(s.props, StringProp(PR_SERVICE_NAME_W, service.name));
    Put(s.props, StringProp(PR_DISPLAY_NAME_W, service.display_name));
    return S_OK;
  }
  HRESULT DeleteService(const std::u16string& profile, const std::string& uid) override {
    Node* p = Find(profile);
    if (!p) return MAPI_E_NOT_FOUND;
    for (Node* s : store_.Children(p->id, Kind::Service))
      if (s->key == uid) {
        std::uint64_t id = s->id;
        for (Node* sec : store_.Children(p->id, Kind::Section))
          if (sec->key == uid) store_.Erase(sec->id);
        store_.Erase(id);
        return S_OK;
      }
    return MAPI_E_NOT_FOUND;
  }
  Node* Section(Node* p, const std::string& uid) {
    for (Node* sec : store_.Children(p->id, Kind::Section))
      if (sec->key == uid) return sec;
    return nullptr;
  }
  PropMap ReadSection(const std::u16string& profile, const std::string& uid) override {
    Node* p = Find(profile);
    Node* sec = p ? Section(p, uid) : nullptr;
    return sec ? sec->props : PropMap{};
  }
  HRESULT WriteSection(const std::u16string& profile, const std::string& uid, const PropMap& props) override {
    Node* p = Find(profile);
    if (!p) return MAPI_E_NOT_FOUND;
    Node* sec = Section(p, uid);
    if (!sec) sec = &store_.Create(Kind::Section, p->id, kRoleNone, uid);
    sec->props = props;
    store_.Touch(sec->id);
    return S_OK;
  }

 private:
  Store& store_;
};

std::string UidOf(LPMAPIUID uid) { return std::string(reinterpret_cast<const char*>(uid->ab), 16); }
std::string GlobalUid() { return std::string(reinterpret_cast<const char*>(kGlobalProfileSectionGuid.ab), 16); }

std::string NewUid() {
  std::random_device rd;
  std::string uid(16, '\0');
  for (auto& c : uid) c = static_cast<char>(rd() & 0xFF);
  return uid;
}

// A profile section: values are written as they are set.
class ProfSectObj final : public PropImpl<IProfSect> {
 public:
  ProfSectObj(std::shared_ptr<Store> store, std::u16string profile, std::string uid, bool writable)
      : PropImpl(std::move(store), "IProfSect"), profile_(std::move(profile)), uid_(std::move(uid)),
        writable_(writable) {}
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IProfSect || riid == IID_IMAPIProp) {
      *ppv = static_cast<IProfSect*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 protected:
  HRESULT Usable() override { return StoreProfiles(*store_)->Exists(profile_) ? S_OK : MAPI_E_NOT_FOUND; }
  HRESULT ReadProps(PropMap* out) override {
    *out = StoreProfiles(*store_)->ReadSection(profile_, uid_);
    Put(*out, LongProp(PR_OBJECT_TYPE, MAPI_PROFSECT));
    return S_OK;
  }
  HRESULT WriteProps(const std::vector<StoredProp>& set, const std::vector<ULONG>& del) override {
    if (!writable_) return MAPI_E_NO_ACCESS;
    HRESULT hr = store_->BeginWrite();
    if (FAILED(hr)) return hr;
    auto profiles = StoreProfiles(*store_);
    PropMap props = profiles->ReadSection(profile_, uid_);
    for (auto& p : set) Put(props, p);
    for (ULONG t : del) props.erase(PROP_ID(t));
    hr = profiles->WriteSection(profile_, uid_, props);
    if (FAILED(hr)) {
      store_->Abandon();
      return hr;
    }
    return store_->Commit();
  }

 private:
  std::u16string profile_;
  std::string uid_;
  bool writable_;
};

}  // namespace

std::unique_ptr<ProfileStorage> StoreProfiles(Store& store) { return std::make_unique<NodeProfiles>(store); }

// ---- IProfAdmin

HRESULT ProfAdminObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IProfAdmin) {
    *ppv = static_cast<IProfAdmin*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ProfAdminObj::GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) {
  if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  return S_OK;
}

HRESULT ProfAdminObj::GetProfileTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT("IProfAdmin", GetProfileTable);
  QV_LOCK(store_);
  auto store = store_;
  RowSource source = [store](std::vector<PropMap>* rows) -> HRESULT {
    for (auto& name : StoreProfiles(*store)->List()) {
      PropMap row;
      Put(row, StringProp(PR_DISPLAY_NAME_W, name));
      Put(row, BoolProp(PR_DEFAULT_PROFILE, false));
      rows->push_back(std::move(row));
    }
    return S_OK;
  };
  return fault_.result(TableObj::Create(store_, std::move(source), {PR_DISPLAY_NAME_W, PR_DEFAULT_PROFILE}, lppTable));
}

HRESULT ProfAdminObj::CreateProfile(LPTSTR lpszProfileName, LPTSTR, ULONG_PTR, ULONG ulFlags) {
  std::u16string name = TextArg(lpszProfileName, ulFlags);
  if (name.empty()) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IProfAdmin", CreateProfile);
  QV_LOCK(store_);
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  hr = StoreProfiles(*store_)->Create(name);
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ProfAdminObj::DeleteProfile(LPTSTR lpszProfileName, ULONG ulFlags) {
  std::u16string name = TextArg(lpszProfileName, ulFlags);
  QV_FAULT("IProfAdmin", DeleteProfile);
  QV_LOCK(store_);
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  hr = StoreProfiles(*store_)->Delete(name);
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ProfAdminObj::RenameProfile(LPTSTR lpszOldProfileName, LPTSTR, LPTSTR lpszNewProfileName, ULONG_PTR,
                                    ULONG ulFlags) {
  std::u16string from = TextArg(lpszOldProfileName, ulFlags);
  std::u16string to = TextArg(lpszNewProfileName, ulFlags);
  if (to.empty()) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IProfAdmin", RenameProfile);
  QV_LOCK(store_);
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  hr = StoreProfiles(*store_)->Rename(from, to);
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ProfAdminObj::AdminServices(LPTSTR lpszProfileName, LPTSTR, ULONG_PTR, ULONG ulFlags,
                                    LPSERVICEADMIN* lppServiceAdmin) {
  if (!lppServiceAdmin) return MAPI_E_INVALID_PARAMETER;
  *lppServiceAdmin = nullptr;
  std::u16string name = TextArg(lpszProfileName, ulFlags);
  QV_FAULT("IProfAdmin", AdminServices);
  QV_LOCK(store_);
  if (!StoreProfiles(*store_)->Exists(name)) return MAPI_E_NOT_FOUND;
  *lppServiceAdmin = new ServiceAdminObj(store_, name);
  return fault_.result(S_OK);
}

// ---- IMsgServiceAdmin

HRESULT ServiceAdminObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMsgServiceAdmin) {
    *ppv = static_cast<IMsgServiceAdmin*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ServiceAdminObj::GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) {
  if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  return S_OK;
}

HRESULT ServiceAdminObj::GetMsgServiceTable(ULONG, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QV_FAULT("IMsgServiceAdmin", GetMsgServiceTable);
  QV_LOCK(store_);
  if (!StoreProfiles(*store_)->Exists(profile_)) return MAPI_E_NOT_FOUND;
  auto store = store_;
  std::u16string profile = profile_;
  RowSource source = [store, profile](std::vector<PropMap>* rows) -> HRESULT {
    LONG rowid = 0;
    for (auto& s : StoreProfiles(*store)->Services(profile)) {
      PropMap row;
      Put(row, StringProp(PR_SERVICE_NAME_W, s.name));
      Put(row, BinaryProp(PR_SERVICE_UID, s.uid));
      Put(row, StringProp(PR_DISPLAY_NAME_W, s.display_name));
      Put(row, LongProp(PR_ROWID, rowid++));
      rows->push_back(std::move(row));
    }
    return S_OK;
  };
  return fault_.result(
      TableObj::Create(store_, std::move(source), {PR_SERVICE_NAME_W, PR_SERVICE_UID, PR_DISPLAY_NAME_W}, lppTable));
}

HRESULT ServiceAdminObj::CreateMsgService(LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR, ULONG ulFlags) {
  std::u16string service = TextArg(lpszService, ulFlags);
  std::u16string display = TextArg(lpszDisplayName, ulFlags);
  QV_FAULT("IMsgServiceAdmin", CreateMsgService);
  if (!win32::EqualsNoCase(service, u"MSEMS")) return MAPI_E_NOT_FOUND;
  QV_LOCK(store_);
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  auto profiles = StoreProfiles(*store_);
  hr = profiles->AddService(profile_, {NewUid(), u"MSEMS", display.empty() ? u"Embedded mail store" : display});
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ServiceAdminObj::DeleteMsgService(LPMAPIUID lpUID) {
  if (!lpUID) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IMsgServiceAdmin", DeleteMsgService);
  QV_LOCK(store_);
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  hr = StoreProfiles(*store_)->DeleteService(profile_, UidOf(lpUID));
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ServiceAdminObj::ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR, ULONG, ULONG cValues, LPSPropValue lpProps) {
  if (!lpUID || (cValues && !lpProps)) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT("IMsgServiceAdmin", ConfigureMsgService);
  QV_LOCK(store_);
  HRESULT hr = store_->BeginWrite();
  if (FAILED(hr)) return hr;
  auto profiles = StoreProfiles(*store_);
  std::string uid = UidOf(lpUID);
  bool found = false;
  for (auto& s : profiles->Services(profile_)) found = found || s.uid == uid;
  if (!found) {
    store_->Abandon();
    return MAPI_E_NOT_FOUND;
  }
  PropMap section = profiles->ReadSection(profile_, uid);
  for (ULONG i = 0; i < cValues; ++i) {
    StoredProp sp;
    if (!EncodeProp(lpProps[i], &sp)) {
      store_->Abandon();
      return MAPI_E_BAD_VALUE;
    }
    Put(section, std::move(sp));
  }
  // Resolve the server and the mailbox as the Exchange service does when it is configured.
  std::u16string server = GetString(section, PR_PROFILE_UNRESOLVED_SERVER);
  std::u16string mailbox = GetString(section, PR_PROFILE_UNRESOLVED_NAME);
  if (server.empty() || mailbox.empty()) {
    store_->Abandon();
    return MAPI_E_UNCONFIGURED;
  }
  if (mailbox[0] == u'=') mailbox.erase(0, 1);
  Node* srv = store_->FindServer(server);
  if (!srv) {
    store_->Abandon();
    return MAPI_E_NOT_FOUND;
  }
  if (srv->role != 0) {
    store_->Abandon();
    return MAPI_E_NETWORK_ERROR;
  }
  std::vector<Node*> matches;
  for (Node* m : store_->Children(srv->id, Kind::Mailbox)) {
    std::u16string account = GetString(m->props, PR_ACCOUNT_W);
    std::u16string smtp = GetString(m->props, PR_SMTP_ADDRESS_W);
    size_t slash = account.rfind(u'\\');
    std::u16string user = slash == std::u16string::npos ? account : account.substr(slash + 1);
    if (win32::EqualsNoCase(account, mailbox) || win32::EqualsNoCase(user, mailbox) ||
        win32::EqualsNoCase(smtp, mailbox))
      matches.push_back(m);
  }
  if (matches.size() != 1) {
    store_->Abandon();
    return matches.empty() ? MAPI_E_NOT_FOUND : MAPI_E_AMBIGUOUS_RECIP;
  }
  std::u16string home = win32::FromUtf8(srv->key);
  std::u16string user = GetString(matches[0]->props, PR_SMTP_ADDRESS_W);
  Put(section, StringProp(PR_PROFILE_HOME_SERVER, home));
  Put(section, StringProp(PR_PROFILE_USER, user));
  hr = profiles->WriteSection(profile_, uid, section);
  PropMap global = profiles->ReadSection(profile_, GlobalUid());
  Put(global, StringProp(PR_PROFILE_HOME_SERVER, home));
  Put(global, StringProp(PR_PROFILE_USER, user));
  if (section.count(PROP_ID(PR_PROFILE_CONNECT_FLAGS))) Put(global, section[PROP_ID(PR_PROFILE_CONNECT_FLAGS)]);
  if (SUCCEEDED(hr)) hr = profiles->WriteSection(profile_, GlobalUid(), global);
  if (FAILED(hr)) {
    store_->Abandon();
    return hr;
  }
  hr = store_->Commit();
  return FAILED(hr) ? hr : fault_.result(S_OK);
}

HRESULT ServiceAdminObj::OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                            LPPROFSECT* lppProfSect) {
  if (!lpUID || !lppProfSect) return MAPI_E_INVALID_PARAMETER;
  *lppProfSect = nullptr;
  if (lpInterface && *lpInterface != IID_IProfSect && *lpInterface != IID_IMAPIProp && *lpInterface != IID_IUnknown)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  QV_FAULT("IMsgServiceAdmin", OpenProfileSection);
  QV_LOCK(store_);
  if (!StoreProfiles(*store_)->Exists(profile_)) return MAPI_E_NOT_FOUND;
  *lppProfSect = new ProfSectObj(store_, profile_, UidOf(lpUID), (ulFlags & MAPI_MODIFY) != 0);
  return fault_.result(S_OK);
}

}  // namespace mapi::detail
