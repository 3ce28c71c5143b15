#pragma once

// The service's name, display name and event-log source name.
inline constexpr wchar_t g_szServiceName[] = L"Orlith Tessival Server";
