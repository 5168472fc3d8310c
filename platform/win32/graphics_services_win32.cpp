// The graphics services on Windows: DPI awareness, a single-threaded COM apartment, the
// Direct2D, DirectWrite and imaging factories and the table of text styles.
#include <windows.h>

#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>

#include <array>
#include <vector>

#include "platform/graphics_services.h"

namespace platform {
namespace {

// One text style of the product's windows.
struct TextStyle {
  const wchar_t* family;
  float size;  // device-independent pixels
  DWRITE_FONT_WEIGHT weight;
  DWRITE_FONT_STYLE style;
  DWRITE_FONT_STRETCH stretch;
};

constexpr DWRITE_FONT_WEIGHT kNormal = DWRITE_FONT_WEIGHT_NORMAL;
constexpr DWRITE_FONT_WEIGHT kBold = DWRITE_FONT_WEIGHT_BOLD;
constexpr DWRITE_FONT_STYLE kUpright = DWRITE_FONT_STYLE_NORMAL;
constexpr DWRITE_FONT_STRETCH kStretch = DWRITE_FONT_STRETCH_NORMAL;
constexpr const wchar_t* kUiFont = L"Meiryo UI";
constexpr const wchar_t* kTableFont = L"MS Gothic";
constexpr const wchar_t* kLocale = L"ja-JP";

constexpr std::array<TextStyle, 23> kTextStyles = {{
    {kUiFont, 9.0f, kNormal, kUpright, kStretch},
    {kUiFont, 9.0f, kBold, kUpright, kStretch},
    {kUiFont, 10.0f, kNormal, kUpright, kStretch},
    {kUiFont, 10.0f, kBold, kUpright, kStretch},
    {kUiFont, 11.0f, kNormal, kUpright, kStretch},
    {kUiFont, 11.0f, kBold, kUpright, kStretch},
    {kUiFont, 12.0f, kNormal, kUpright, kStretch},
    {kUiFont, 12.0f, kBold, kUpright, kStretch},
    {kUiFont, 14.0f, kNormal, kUpright, kStretch},
    {kUiFont, 14.0f, kBold, kUpright, kStretch},
    {kUiFont, 16.0f, kNormal, kUpright, kStretch},
    {kUiFont, 16.0f, kBold, kUpright, kStretch},
    {kUiFont, 18.0f, kBold, kUpright, kStretch},
    {kUiFont, 20.0f, kBold, kUpright, kStretch},
    {kUiFont, 24.0f, kBold, kUpright, kStretch},
    {kTableFont, 9.0f, kNormal, kUpright, kStretch},
    {kTableFont, 10.0f, kNormal, kUpright, kStretch},
    {kTableFont, 11.0f, kNormal, kUpright, kStretch},
    {kTableFont, 12.0f, kNormal, kUpright, kStretch},
    {kTableFont, 12.0f, kBold, kUpright, kStretch},
    {kTableFont, 14.0f, kNormal, kUpright, kStretch},
    {kTableFont, 16.0f, kNormal, kUpright, kStretch},
    {kTableFont, 16.0f, kBold, kUpright, kStretch},
}};

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// Windows 10 1703 and later; elsewhere the process keeps the system's default, as it would
// without the call.
void SetDpiUnaware() {
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  const auto set_context = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set_context != nullptr) (void)set_context(DPI_AWARENESS_CONTEXT_UNAWARE);
}

class Win32GraphicsServices final : public GraphicsServices {
 public:
  bool Start(GraphicsStep* failed) override {
    SetDpiUnaware();
    // S_FALSE (already entered on this thread) is success, and must be balanced too.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
      *failed = GraphicsStep::kComApartment;
      return false;
    }
    com_entered_ = true;
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr,
                                 reinterpret_cast<void**>(&direct2d_)))) {
      direct2d_ = nullptr;
      *failed = GraphicsStep::kDirect2DFactory;
      return false;
    }
    if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(&direct_write_)))) {
      direct_write_ = nullptr;
      *failed = GraphicsStep::kDirectWriteFactory;
      return false;
    }
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&imaging_)))) {
      imaging_ = nullptr;
      *failed = GraphicsStep::kImagingFactory;
      return false;
    }
    BuildTextStyles();
    return true;
  }

  // Releases in the order the product's teardown does. CoUninitialize must balance a successful
  // CoInitializeEx, so the apartment is left only when it was entered.
  void Stop() override {
    ReleaseTextStyles();
    Release(direct_write_);
    Release(imaging_);
    Release(direct2d_);
    if (com_entered_) {
      CoUninitialize();
      com_entered_ = false;
    }
  }

 private:
  void ReleaseTextStyles() {
    for (IDWriteTextFormat*& format : text_styles_) Release(format);
    text_styles_.clear();
  }

  // The styles are made from the DirectWrite factory; one that cannot be made (a font the system
  // lacks is not among the reasons: DirectWrite falls back when text is laid out) stays empty.
  void BuildTextStyles() {
    ReleaseTextStyles();
    for (const TextStyle& style : kTextStyles) {
      IDWriteTextFormat* format = nullptr;
      if (FAILED(direct_write_->CreateTextFormat(style.family, nullptr, style.weight, style.style,
                                                 style.stretch, style.size, kLocale, &format))) {
        format = nullptr;
      }
      text_styles_.push_back(format);
    }
  }

  bool com_entered_ = false;
  ID2D1Factory* direct2d_ = nullptr;
  IDWriteFactory* direct_write_ = nullptr;
  IWICImagingFactory* imaging_ = nullptr;
  std::vector<IDWriteTextFormat*> text_styles_;
};

}  // namespace

GraphicsServices& SystemGraphicsServices() {
  static Win32GraphicsServices services;
  return services;
}

}  // namespace platform
