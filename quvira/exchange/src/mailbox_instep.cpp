// The mailbox's events from the end of the KX list on. Until the voice-mail side handles them,
// a mailbox keeps the records of the list and requests no data.
#include "exchange/mailbox.h"

void CMailbox::OnEventInStep(CEvent*) {}
