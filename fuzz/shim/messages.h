// The event id that the request code uses, as service/messages.mc numbers it.
#pragma once

#define MSG_REQUEST_AUTHORIZED (DWORD) 0x5
