// The connector's COM views. They read the connector only through copies taken under its
// processing lock, so a busy connector answers at once.
#include "exchange/views.h"

namespace {

// Hands COM callers values copied out of a connector. CreateExConnectorCOM ties a new view to its
// connector, and the view's text getters return strings made by NewBstr, which the caller frees.
// GetLastProcessing fills a CIqProcessingCOM once through CopyJob, and that object keeps its
// values when the connector goes on to another job.
HRESULT NewBstr(const std::u16string& str, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = SysAllocStringLen(str.data(), static_cast<UINT>(str.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreateExConnectorCOM(CExConnector* pConnector, REFIID riid, void** ppv) {
  if (!ppv || !pConnector) return E_POINTER;
  *ppv = nullptr;
  CExConnectorCOM* pView = nullptr;
  HRESULT hr = CExConnectorCOM::CreateObject(&pView);
  if (FAILED(hr)) return hr;
  hr = pView->QueryInterface(riid, ppv);
  // Set before the caller gets control back, so its first call on the view already finds the
  // connector.
  if (SUCCEEDED(hr)) pView->m_pConnector = pConnector;
  pView->Release();  // the caller's reference remains, or none and the view is gone
  return hr;
}

STDMETHODIMP CExConnectorCOM::get_Profile(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  return NewBstr(m_pConnector->m_strProfile, pVal);
}

STDMETHODIMP CExConnectorCOM::get_State(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  return NewBstr(m_pConnector->GetState(), pVal);
}

STDMETHODIMP CExConnectorCOM::get_LastProcessing(IqProcessing** pVal) {
  if (!pVal) return E_POINTER;
  return m_pConnector->GetLastProcessing(pVal);
}

STDMETHODIMP CExConnectorCOM::GetProcessing(VARIANT_BOOL* pbInProcess, LONG* pnHowLong, BSTR* pbstrJob) {
  // Tested here too, because pbstrJob is cleared before the connector makes its own test.
  if (!pbInProcess || !pnHowLong || !pbstrJob) return E_POINTER;
  *pbstrJob = nullptr;
  return m_pConnector->GetProcessing(pbInProcess, pnHowLong, pbstrJob);
}

HRESULT CExConnector::GetLastProcessing(IqProcessing** ppProcessing) {
  if (!ppProcessing) return E_POINTER;
  *ppProcessing = nullptr;
  CIqProcessingCOM* pJob = nullptr;
  HRESULT hr = CIqProcessingCOM::CreateObject(&pJob);
  if (FAILED(hr)) return hr;
  // A detour, because CopyJob fills a bool while the object stores a VARIANT_BOOL, whose true is
  // -1.
  bool bInProcess = false;
  CopyJob(bInProcess, pJob->m_nHowLong, pJob->m_strJob);
  pJob->m_bInProcess = bInProcess ? VARIANT_TRUE : VARIANT_FALSE;
  hr = pJob->QueryInterface(IID_IqProcessing, reinterpret_cast<void**>(ppProcessing));
  // If QueryInterface failed, this drops the last reference.
  pJob->Release();
  return hr;
}

STDMETHODIMP CIqProcessingCOM::get_InProcess(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = m_bInProcess;
  return S_OK;
}

// Fixed when the snapshot was taken; for a running job it does not grow.
STDMETHODIMP CIqProcessingCOM::get_HowLong(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = m_nHowLong;
  return S_OK;
}

STDMETHODIMP CIqProcessingCOM::get_Job(BSTR* pVal) { return NewBstr(m_strJob, pVal); }
