#pragma once

// The interface between the Winlogon host (kavu-winlogon) and the logon library that
// HKLM Winlogon `GinaDLL` names. Plain C types and C linkage, so that a library built on its
// own can be loaded by name and called through its exports.
//
// Texts are UTF-16 (char16_t, NUL-terminated) as the logon interface has always had them.
// Memory that one side allocates and the other frees (the notification record's texts, the
// profile and its environment block) goes through the dispatch table's WlxAllocateMemory and
// WlxFreeMemory.

#include <cstdint>

extern "C" {

typedef int32_t WLX_BOOL;
typedef void* WLX_HANDLE;

#define WLX_FALSE 0
#define WLX_TRUE 1

// Interface versions.
#define WLX_VERSION_1_0 0x00010000u
#define WLX_VERSION_1_1 0x00010001u
#define WLX_VERSION_1_2 0x00010002u
#define WLX_VERSION_1_3 0x00010003u
#define WLX_VERSION_1_4 0x00010004u
#define WLX_CURRENT_VERSION WLX_VERSION_1_4

// Secure attention sequences Winlogon reports.
#define WLX_SAS_TYPE_TIMEOUT 0
#define WLX_SAS_TYPE_CTRL_ALT_DEL 1
#define WLX_SAS_TYPE_SCRNSVR_TIMEOUT 2
#define WLX_SAS_TYPE_SCRNSVR_ACTIVITY 3
#define WLX_SAS_TYPE_USER_LOGOFF 4
#define WLX_SAS_TYPE_AUTHENTICATED 7

// What a SAS function asks Winlogon to do.
#define WLX_SAS_ACTION_LOGON 1
#define WLX_SAS_ACTION_NONE 2
#define WLX_SAS_ACTION_LOCK_WKSTA 3
#define WLX_SAS_ACTION_LOGOFF 4
#define WLX_SAS_ACTION_SHUTDOWN 5
#define WLX_SAS_ACTION_PWD_CHANGED 6
#define WLX_SAS_ACTION_TASKLIST 7
#define WLX_SAS_ACTION_UNLOCK_WKSTA 8
#define WLX_SAS_ACTION_FORCE_LOGOFF 9
#define WLX_SAS_ACTION_RECONNECTED 15

// Logon options a successful WlxLoggedOutSAS may set.
#define WLX_LOGON_OPT_NO_PROFILE 0x00000001u

// WlxDisplayStatusMessage options.
#define STATUSMSG_OPTION_NOANIMATION 0x00000001u
#define STATUSMSG_OPTION_SETFOREGROUND 0x00000002u

// Results of a dialog or message box. WLX_DLG_SAS: a SAS arrived while it was shown;
// WLX_DLG_INPUT_TIMEOUT: the time set with WlxSetTimeout passed without input;
// WLX_DLG_USER_LOGOFF: the session is ending.
#define WLX_IDOK 1
#define WLX_IDCANCEL 2
#define WLX_IDYES 6
#define WLX_IDNO 7
#define WLX_DLG_SAS 101
#define WLX_DLG_INPUT_TIMEOUT 102
#define WLX_DLG_USER_LOGOFF 104

// WlxMessageBox styles: the buttons in the low byte, the icon in the next.
#define WLX_MB_OK 0x00000000u
#define WLX_MB_OKCANCEL 0x00000001u
#define WLX_MB_YESNO 0x00000004u
#define WLX_MB_CANCEL 0x00000008u  // a single Cancel button
#define WLX_MB_BUTTONS_MASK 0x000000FFu
#define WLX_MB_ICONERROR 0x00000100u
#define WLX_MB_ICONWARNING 0x00000300u
#define WLX_MB_ICONINFORMATION 0x00000400u
#define WLX_MB_ICON_MASK 0x00000F00u

// Desktops Winlogon manages.
#define WLX_DESKTOP_NAME 0x00000001u
#define WLX_DESKTOP_HANDLE 0x00000002u
#define WLX_CREATE_INSTANCE_ONLY 0x00000001u
#define WLX_CREATE_USER 0x00000002u

typedef struct _WLX_DESKTOP {
  uint32_t Size;
  uint32_t Flags;
  WLX_HANDLE hDesktop;
  char16_t* pszDesktopName;  // "Winlogon" or "Default"
} WLX_DESKTOP, *PWLX_DESKTOP;

// What a logon gives Winlogon back for the network providers: the texts are allocated with
// WlxAllocateMemory and freed by Winlogon.
typedef struct _WLX_MPR_NOTIFY_INFO {
  char16_t* pszUserName;
  char16_t* pszDomain;
  char16_t* pszPassword;
  char16_t* pszOldPassword;
} WLX_MPR_NOTIFY_INFO, *PWLX_MPR_NOTIFY_INFO;

#define WLX_PROFILE_TYPE_V1_0 1
#define WLX_PROFILE_TYPE_V2_0 2

// The user's profile, allocated with WlxAllocateMemory. pszEnvironment is a block of
// "NAME=value" texts, each ended by a NUL, the block by one more NUL.
typedef struct _WLX_PROFILE_V2_0 {
  uint32_t dwType;
  char16_t* pszProfile;
  char16_t* pszPolicy;
  char16_t* pszNetworkDefaultUserProfile;
  char16_t* pszServerName;
  char16_t* pszEnvironment;
} WLX_PROFILE_V2_0, *PWLX_PROFILE_V2_0;

// The logged-on user as the logon library hands it to Winlogon through *phToken: made with
// WlxAllocateMemory, freed by Winlogon after WlxLogoff.
typedef struct _WLX_LOGON_TOKEN {
  uint32_t Size;
  char16_t* pszUserName;
  char16_t* pszDomain;
} WLX_LOGON_TOKEN, *PWLX_LOGON_TOKEN;

#define WLX_CREDENTIAL_TYPE_V1_0 1
#define WLX_CREDENTIAL_TYPE_V2_0 2

// Credentials the client sent with its connection. The texts are allocated with
// WlxAllocateMemory; the caller wipes and frees them.
typedef struct _WLX_CLIENT_CREDENTIALS_INFO_V2_0 {
  uint32_t dwType;
  char16_t* pszUserName;
  char16_t* pszDomain;
  char16_t* pszPassword;
  WLX_BOOL fPromptForPassword;
  WLX_BOOL fDisconnectOnLogonFailure;
} WLX_CLIENT_CREDENTIALS_INFO_V2_0, *PWLX_CLIENT_CREDENTIALS_INFO_V2_0;

// The session's terminal-services facts.
typedef struct _WLX_TERMINAL_SERVICES_DATA {
  char16_t ProfilePath[260];
  char16_t HomeDir[260];
  char16_t HomeDirDrive[4];
} WLX_TERMINAL_SERVICES_DATA, *PWLX_TERMINAL_SERVICES_DATA;

// A dialog the logon library asks Winlogon to show on the Winlogon desktop, in place of a
// dialog template: a caption, a line of text and fields to fill. On WLX_IDOK each field's
// Value holds what was typed (UTF-16, NUL-terminated, cut to ValueSize units); the library
// wipes password buffers it owns.
#define WLX_FIELD_TEXT 0u
#define WLX_FIELD_PASSWORD 1u

typedef struct _WLX_DIALOG_FIELD {
  const char16_t* Label;
  uint32_t Kind;
  char16_t* Value;     // in: the text shown first; out: the text typed
  uint32_t ValueSize;  // units in Value, the NUL included
} WLX_DIALOG_FIELD, *PWLX_DIALOG_FIELD;

typedef struct _WLX_DIALOG {
  uint32_t Size;
  const char16_t* Caption;
  const char16_t* Text;
  PWLX_DIALOG_FIELD Fields;
  uint32_t FieldCount;
  uint32_t Style;  // WLX_MB_* buttons
} WLX_DIALOG, *PWLX_DIALOG;

// Winlogon's services for the logon library (the dispatch table handed to WlxInitialize).
// hWlx is the Winlogon handle given to WlxInitialize.
typedef void* (*PWLX_ALLOCATE_MEMORY)(uint32_t bytes);
typedef void (*PWLX_FREE_MEMORY)(void* memory);
typedef void (*PWLX_USE_CTRL_ALT_DEL)(WLX_HANDLE hWlx);
typedef void (*PWLX_SET_CONTEXT_POINTER)(WLX_HANDLE hWlx, void* pWlxContext);
typedef void (*PWLX_SAS_NOTIFY)(WLX_HANDLE hWlx, uint32_t dwSasType);
typedef WLX_BOOL (*PWLX_SET_TIMEOUT)(WLX_HANDLE hWlx, uint32_t seconds);
typedef int32_t (*PWLX_MESSAGE_BOX)(WLX_HANDLE hWlx, const char16_t* text, const char16_t* caption,
                                    uint32_t style);
typedef int32_t (*PWLX_DIALOG_BOX)(WLX_HANDLE hWlx, PWLX_DIALOG dialog);
typedef int32_t (*PWLX_SWITCH_DESKTOP_TO_USER)(WLX_HANDLE hWlx);
typedef int32_t (*PWLX_SWITCH_DESKTOP_TO_WINLOGON)(WLX_HANDLE hWlx);
typedef WLX_BOOL (*PWLX_GET_SOURCE_DESKTOP)(WLX_HANDLE hWlx, PWLX_DESKTOP* desktop);
typedef WLX_BOOL (*PWLX_CREATE_USER_DESKTOP)(WLX_HANDLE hWlx, WLX_HANDLE hToken, uint32_t flags,
                                             const char16_t* pszDesktopName, PWLX_DESKTOP* desktop);
typedef WLX_BOOL (*PWLX_CLOSE_USER_DESKTOP)(WLX_HANDLE hWlx, PWLX_DESKTOP desktop,
                                            WLX_HANDLE hToken);
typedef WLX_BOOL (*PWLX_QUERY_CLIENT_CREDENTIALS)(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info);
typedef WLX_BOOL (*PWLX_QUERY_TS_LOGON_CREDENTIALS)(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info);
typedef uint32_t (*PWLX_QUERY_TERMINAL_SERVICES_DATA)(WLX_HANDLE hWlx,
                                                      PWLX_TERMINAL_SERVICES_DATA data,
                                                      const char16_t* user, const char16_t* domain);
typedef WLX_BOOL (*PWLX_DISCONNECT)(void);

typedef struct _WLX_DISPATCH_VERSION_1_0 {
  PWLX_ALLOCATE_MEMORY WlxAllocateMemory;
  PWLX_FREE_MEMORY WlxFreeMemory;
  PWLX_USE_CTRL_ALT_DEL WlxUseCtrlAltDel;
  PWLX_SET_CONTEXT_POINTER WlxSetContextPointer;
  PWLX_SAS_NOTIFY WlxSasNotify;
  PWLX_SET_TIMEOUT WlxSetTimeout;
  PWLX_MESSAGE_BOX WlxMessageBox;
  PWLX_DIALOG_BOX WlxDialogBox;
  PWLX_SWITCH_DESKTOP_TO_USER WlxSwitchDesktopToUser;
  PWLX_SWITCH_DESKTOP_TO_WINLOGON WlxSwitchDesktopToWinlogon;
} WLX_DISPATCH_VERSION_1_0, *PWLX_DISPATCH_VERSION_1_0;

typedef struct _WLX_DISPATCH_VERSION_1_1 {
  WLX_DISPATCH_VERSION_1_0 v1_0;
  PWLX_GET_SOURCE_DESKTOP WlxGetSourceDesktop;
  PWLX_CREATE_USER_DESKTOP WlxCreateUserDesktop;
} WLX_DISPATCH_VERSION_1_1, *PWLX_DISPATCH_VERSION_1_1;

typedef struct _WLX_DISPATCH_VERSION_1_2 {
  WLX_DISPATCH_VERSION_1_1 v1_1;
  PWLX_CLOSE_USER_DESKTOP WlxCloseUserDesktop;
} WLX_DISPATCH_VERSION_1_2, *PWLX_DISPATCH_VERSION_1_2;

typedef struct _WLX_DISPATCH_VERSION_1_3 {
  WLX_DISPATCH_VERSION_1_2 v1_2;
  PWLX_QUERY_CLIENT_CREDENTIALS WlxQueryClientCredentials;
  PWLX_DISCONNECT WlxDisconnect;
  PWLX_QUERY_TERMINAL_SERVICES_DATA WlxQueryTerminalServicesData;
} WLX_DISPATCH_VERSION_1_3, *PWLX_DISPATCH_VERSION_1_3;

typedef struct _WLX_DISPATCH_VERSION_1_4 {
  WLX_DISPATCH_VERSION_1_3 v1_3;
  PWLX_QUERY_TS_LOGON_CREDENTIALS WlxQueryTsLogonCredentials;
} WLX_DISPATCH_VERSION_1_4, *PWLX_DISPATCH_VERSION_1_4;

// The exports of a logon library, by the names Winlogon looks up. A library exports those of
// the version it negotiates; pWlxContext is the context WlxInitialize wrote.
typedef WLX_BOOL (*PFN_WLX_NEGOTIATE)(uint32_t dwWinlogonVersion, uint32_t* pdwDllVersion);
typedef WLX_BOOL (*PFN_WLX_INITIALIZE)(const char16_t* lpWinsta, WLX_HANDLE hWlx, void* pvReserved,
                                       void* pWinlogonFunctions, void** pWlxContext);
typedef void (*PFN_WLX_DISPLAY_SAS_NOTICE)(void* pWlxContext);
typedef int32_t (*PFN_WLX_LOGGED_OUT_SAS)(void* pWlxContext, uint32_t dwSasType,
                                          uint64_t* pAuthenticationId, void* pLogonSid,
                                          uint32_t* pdwOptions, WLX_HANDLE* phToken,
                                          PWLX_MPR_NOTIFY_INFO pNprNotifyInfo, void** pProfile);
typedef WLX_BOOL (*PFN_WLX_ACTIVATE_USER_SHELL)(void* pWlxContext, const char16_t* pszDesktopName,
                                                const char16_t* pszMprLogonScript,
                                                void* pEnvironment);
typedef int32_t (*PFN_WLX_LOGGED_ON_SAS)(void* pWlxContext, uint32_t dwSasType, void* pReserved);
typedef void (*PFN_WLX_DISPLAY_LOCKED_NOTICE)(void* pWlxContext);
typedef WLX_BOOL (*PFN_WLX_IS_LOCK_OK)(void* pWlxContext);
typedef int32_t (*PFN_WLX_WKSTA_LOCKED_SAS)(void* pWlxContext, uint32_t dwSasType);
typedef WLX_BOOL (*PFN_WLX_IS_LOGOFF_OK)(void* pWlxContext);
typedef void (*PFN_WLX_LOGOFF)(void* pWlxContext);
typedef void (*PFN_WLX_SHUTDOWN)(void* pWlxContext, uint32_t ShutdownType);
// 1.1
typedef WLX_BOOL (*PFN_WLX_SCREEN_SAVER_NOTIFY)(void* pWlxContext, WLX_BOOL* pSecure);
typedef WLX_BOOL (*PFN_WLX_START_APPLICATION)(void* pWlxContext, const char16_t* pszDesktopName,
                                              void* pEnvironment, const char16_t* pszCmdLine);
// 1.3
typedef WLX_BOOL (*PFN_WLX_NETWORK_PROVIDER_LOAD)(void* pWlxContext,
                                                  PWLX_MPR_NOTIFY_INFO pNprNotifyInfo);
typedef WLX_BOOL (*PFN_WLX_DISPLAY_STATUS_MESSAGE)(void* pWlxContext, WLX_HANDLE hDesktop,
                                                   uint32_t dwOptions, const char16_t* pTitle,
                                                   const char16_t* pMessage);
typedef WLX_BOOL (*PFN_WLX_GET_STATUS_MESSAGE)(void* pWlxContext, uint32_t* pdwOptions,
                                               char16_t* pMessage, uint32_t dwBufferSize);
typedef WLX_BOOL (*PFN_WLX_REMOVE_STATUS_MESSAGE)(void* pWlxContext);
// 1.4
typedef WLX_BOOL (*PFN_WLX_GET_CONSOLE_SWITCH_CREDENTIALS)(void* pWlxContext, void* pInfo);
typedef void (*PFN_WLX_RECONNECT_NOTIFY)(void* pWlxContext);
typedef void (*PFN_WLX_DISCONNECT_NOTIFY)(void* pWlxContext);
typedef WLX_BOOL (*PFN_WLX_QUERY_CLIENT_CREDENTIALS)(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info);
typedef WLX_BOOL (*PFN_WLX_QUERY_INET_CONNECTOR_CREDENTIALS)(
    PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info);
typedef uint32_t (*PFN_WLX_QUERY_TERMINAL_SERVICES_DATA)(WLX_HANDLE hWlx,
                                                         PWLX_TERMINAL_SERVICES_DATA data,
                                                         const char16_t* user,
                                                         const char16_t* domain);
typedef WLX_BOOL (*PFN_WLX_QUERY_TS_LOGON_CREDENTIALS)(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info);

}  // extern "C"
