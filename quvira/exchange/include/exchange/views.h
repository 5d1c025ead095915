// The COM views of a connector for administrators: its profile, state text and job
// (IqExConnector, and IqExConnectorEx through its own slots), and a snapshot of the job
// (IqProcessing). The manager's collection holds one view per connector.
#pragma once

#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "host/exconnector.h"
#include "quvira.h"

class CExConnectorCOM : public com::Object<CExConnectorCOM, com::Dispatch<IqExConnectorEx, IqExConnector>> {
 public:
  STDMETHODIMP get_Profile(BSTR* pVal) override;
  STDMETHODIMP get_State(BSTR* pVal) override;
  STDMETHODIMP get_LastProcessing(IqProcessing** pVal) override;
  STDMETHODIMP GetProcessing(VARIANT_BOOL* pbInProcess, LONG* pnHowLong, BSTR* pbstrJob) override;

  // Keeps the connector alive while the view lives.
  CExConnectorPtr m_pConnector;
};

class CIqProcessingCOM : public com::Object<CIqProcessingCOM, com::Dispatch<IqProcessing>> {
 public:
  STDMETHODIMP get_InProcess(VARIANT_BOOL* pVal) override;
  STDMETHODIMP get_HowLong(LONG* pVal) override;
  STDMETHODIMP get_Job(BSTR* pVal) override;

  std::u16string m_strJob;
  VARIANT_BOOL m_bInProcess = VARIANT_FALSE;
  LONG m_nHowLong = 0;
};

// A new view of the connector asked for riid (the connector view maker of the manager).
HRESULT CreateExConnectorCOM(CExConnector* pConnector, REFIID riid, void** ppv);
