// SPDX-License-Identifier: GPL-3.0-or-later
// Window messages, control styles and identifiers that the program and its
// platform layer exchange. The numbers are those the program's handlers
// dispatch on; every back end produces and interprets the same values.
#pragma once

#include <cstdint>

namespace quarn::platform {

// A window, control, icon, file, device or port is reached through a handle
// that the platform looks up at each call: a handle of something that is gone
// is simply not found, and every call on it does nothing.
using WindowHandle = std::uint32_t;
constexpr WindowHandle NO_WINDOW = 0;

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using MessageResult = std::intptr_t;

constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_SIZE = 0x0005;
constexpr std::uint32_t WM_ACTIVATE = 0x0006;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_NCDESTROY = 0x0082;
constexpr std::uint32_t WM_INITDIALOG = 0x0110;  // 272
constexpr std::uint32_t WM_COMMAND = 0x0111;     // 273
constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;  // 274
constexpr std::uint32_t WM_TIMER = 0x0113;       // 275
constexpr std::uint32_t BM_CLICK = 0x00F5;
constexpr std::uint32_t MM_WOM_OPEN = 0x03BB;   // 955
constexpr std::uint32_t MM_WOM_CLOSE = 0x03BC;  // 956
constexpr std::uint32_t MM_WOM_DONE = 0x03BD;   // 957

constexpr WParam SC_CLOSE = 0xF060;
constexpr WParam SIZE_RESTORED = 0;
constexpr WParam SIZE_MINIMIZED = 1;
constexpr WParam WA_INACTIVE = 0;
constexpr WParam WA_ACTIVE = 1;

// Notification codes, in the high 16 bits of a WM_COMMAND's wParam.
constexpr std::uint32_t BN_CLICKED = 0;
constexpr std::uint32_t EN_CHANGE = 0x0300;
constexpr std::uint32_t EN_UPDATE = 0x0400;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr std::uint32_t WS_POPUP = 0x80000000;
constexpr std::uint32_t WS_CHILD = 0x40000000;
constexpr std::uint32_t WS_VISIBLE = 0x10000000;
constexpr std::uint32_t WS_DISABLED = 0x08000000;
constexpr std::uint32_t WS_CLIPSIBLINGS = 0x04000000;
constexpr std::uint32_t WS_CAPTION = 0x00C00000;
constexpr std::uint32_t WS_BORDER = 0x00800000;
constexpr std::uint32_t WS_SYSMENU = 0x00080000;
constexpr std::uint32_t WS_TABSTOP = 0x00010000;
constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
constexpr std::uint32_t DS_SETFONT = 0x00000040;
constexpr std::uint32_t DS_MODALFRAME = 0x00000080;
constexpr std::uint32_t DS_NOFAILCREATE = 0x00000010;
constexpr std::uint32_t DS_3DLOOK = 0x00000004;
constexpr std::uint32_t DS_CENTER = 0x00000800;
constexpr std::uint32_t WS_EX_WINDOWEDGE = 0x00000100;
constexpr std::uint32_t WS_EX_CLIENTEDGE = 0x00000200;
constexpr std::uint32_t WS_EX_CONTROLPARENT = 0x00010000;

constexpr std::uint32_t BS_PUSHBUTTON = 0x0;
constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x1;
constexpr std::uint32_t BS_GROUPBOX = 0x7;
constexpr std::uint32_t BS_TYPEMASK = 0xF;
constexpr std::uint32_t BS_CENTER = 0x300;
constexpr std::uint32_t BS_VCENTER = 0xC00;
constexpr std::uint32_t SS_LEFT = 0x0;
constexpr std::uint32_t ES_LEFT = 0x0;
constexpr std::uint32_t ES_AUTOHSCROLL = 0x80;

constexpr std::uint32_t MB_OK = 0x0;
constexpr std::uint32_t MB_ICONHAND = 0x10;
constexpr std::uint32_t MB_ICONQUESTION = 0x20;
constexpr std::uint32_t MB_ICONEXCLAMATION = 0x30;
constexpr std::uint32_t MB_ICONASTERISK = 0x40;
constexpr std::uint32_t MB_ICONMASK = 0xF0;

constexpr std::uint32_t lowWord(WParam value) {
    return static_cast<std::uint32_t>(value & 0xFFFF);
}
constexpr std::uint32_t highWord(WParam value) {
    return static_cast<std::uint32_t>((value >> 16) & 0xFFFF);
}
// The control identifier in the low 16 bits, the notification in the high 16.
constexpr WParam commandParam(int id, std::uint32_t notification) {
    return (static_cast<WParam>(notification & 0xFFFF) << 16) |
           (static_cast<WParam>(static_cast<std::uint32_t>(id)) & 0xFFFF);
}
constexpr LParam sizeParam(int width, int height) {
    return static_cast<LParam>((static_cast<std::uint32_t>(height & 0xFFFF) << 16) |
                               static_cast<std::uint32_t>(width & 0xFFFF));
}

}  // namespace quarn::platform
