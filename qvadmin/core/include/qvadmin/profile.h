// The profile object: one MAPI profile of an instance, read from the registry or made by
// CreateNewProfile; changed and removed through the running instance's profile administration.
// It has no lock of its own and works under its instance's object lock.
#pragma once

#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "quvira.h"

class CqvServiceAdminCOM;

class CqvProfileAdminCOM
    : public com::Object<CqvProfileAdminCOM, com::Dispatch<IqProfileAdmin>, ISupportErrorInfo> {
 public:
  // Takes a reference on the instance; the object comes with one reference.
  static HRESULT Create(CqvServiceAdminCOM* pService, const std::u16string& strProfileName,
                        const std::u16string& strExchangeServer, const std::u16string& strMailbox,
                        CqvProfileAdminCOM** ppProfile);

  void Invalidate() { m_bValid = VARIANT_FALSE; }
  const std::u16string& ProfileName() const { return m_strProfileName; }

  STDMETHODIMP get_Name(BSTR* pVal) override;
  STDMETHODIMP get_ExchangeServer(BSTR* pVal) override;
  STDMETHODIMP get_Mailbox(BSTR* pVal) override;
  STDMETHODIMP SetOptions(VARIANT szExchange, VARIANT szMailbox) override;
  STDMETHODIMP Remove() override;
  STDMETHODIMP get_Valid(VARIANT_BOOL* pbValid) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

  void FinalRelease();

 private:
  HRESULT Text(const std::u16string& s, BSTR* pVal);

  std::u16string m_strProfileName;
  std::u16string m_strExchangeServer;
  std::u16string m_strMailbox;
  CqvServiceAdminCOM* m_pService = nullptr;
  VARIANT_BOOL m_bValid = VARIANT_TRUE;
};
