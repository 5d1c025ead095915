// Connection points: IConnectionPointContainer, IConnectionPoint and their
// enumerators, through which an object fires events to the sinks that advised it.
#pragma once

#include "com/unknwn.h"

// Declares the contract by which an object offers outgoing interfaces. A client asks the container
// for the connection point of an event interface, passes its sink to Advise and keeps the cookie,
// which Unadvise later needs to end that connection. The two enumerators list the points of a
// container and the connections of a point.
inline constexpr IID IID_IConnectionPointContainer = QV_GUID(0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
inline constexpr IID IID_IEnumConnectionPoints = QV_GUID(0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
inline constexpr IID IID_IConnectionPoint = QV_GUID(0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
inline constexpr IID IID_IEnumConnections = QV_GUID(0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);

// Entries returned by IEnumConnections::Next hold a reference on pUnk, which the caller must
// release.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

// Declared ahead because a connection point and its container name each other in their methods.
struct IConnectionPoint;
struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
  // Enumerator in enumerator.h overrides this with ConnectionItems::Item as the element type, so a
  // changed signature here breaks that override.
  STDMETHOD(Next)(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cConnections) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumConnections** ppEnum) PURE;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  STDMETHOD(GetConnectionInterface)(IID* pIID) PURE;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) PURE;
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) PURE;
  STDMETHOD(Unadvise)(DWORD dwCookie) PURE;
  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) PURE;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  // Each pointer stored in ppCP carries a reference for the caller to release.
  STDMETHOD(Next)(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cConnections) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumConnectionPoints** ppEnum) PURE;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) PURE;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) PURE;

 protected:
  ~IConnectionPointContainer() = default;
};

QV_INTERFACE_ID(IEnumConnections, IID_IEnumConnections)
QV_INTERFACE_ID(IConnectionPoint, IID_IConnectionPoint)
QV_INTERFACE_ID(IEnumConnectionPoints, IID_IEnumConnectionPoints)
QV_INTERFACE_ID(IConnectionPointContainer, IID_IConnectionPointContainer)
