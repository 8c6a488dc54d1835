#include "shell/win32/tray_image.h"

#include <wincodec.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvn::win32 {

namespace {

template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

Error invalid() { return error("icono PNG inválido"); }

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Every chunk whole and matching its checksum, IHDR first and IEND last at the very end. The
// system decoder forgives damaged chunks and draws garbage; a built-in image that is not exactly
// what was built in must stop start-up instead.
bool chunks_intact(const std::string& png) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
    std::size_t at = 8;
    bool first = true;
    while (png.size() - at >= 12) {
        const std::uint32_t length = big_endian(bytes + at);
        if (length > png.size() - at - 12) return false;
        const unsigned char* type = bytes + at + 4;
        if (big_endian(type + 4 + length) != crc32(type, 4 + std::size_t(length))) return false;
        if (first && std::memcmp(type, "IHDR", 4) != 0) return false;
        first = false;
        at += 12 + std::size_t(length);
        if (std::memcmp(type, "IEND", 4) == 0) return at == png.size();
    }
    return false;
}

} // namespace

Result<HICON> icon_from_png(const std::string& png, int size) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < sizeof signature || std::memcmp(png.data(), signature, sizeof signature) != 0) return invalid();
    if (size <= 0 || !chunks_intact(png)) return invalid();

    Com<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.out()))))
        return error("no se pudo decodificar el ícono: falta el componente de imágenes de Windows");
    Com<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.out())) ||
        FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                            static_cast<DWORD>(png.size()))))
        return invalid();
    Com<IWICBitmapDecoder> decoder;
    // The PNG decoder itself, not whichever one claims the bytes: only a PNG is a valid tray image.
    if (FAILED(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.out())) ||
        FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand)))
        return invalid();
    Com<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.out()))) return invalid();
    Com<IWICBitmapScaler> scaler;
    if (FAILED(factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(frame.p, static_cast<UINT>(size), static_cast<UINT>(size),
                                  WICBitmapInterpolationModeFant)))
        return invalid();
    Com<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(scaler.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return invalid();

    // Pixels are only decoded here, so a file cut off in its image data fails at this step.
    const UINT stride = static_cast<UINT>(size) * 4;
    std::vector<BYTE> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(size));
    if (FAILED(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data())))
        return invalid();

    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = size;
    header.bV5Height = -size; // top-down, as the decoder wrote the rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color) return error("no se pudo crear el ícono de la bandeja");
    std::memcpy(bits, pixels.data(), pixels.size());
    // The mask is unused when the color bitmap has alpha, but an icon needs one.
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask) DeleteObject(mask);
    if (!icon) return error("no se pudo crear el ícono de la bandeja");
    return icon;
}

} // namespace qvn::win32
