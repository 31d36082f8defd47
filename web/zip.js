// The zip of a batch's doubled maps, written in a worker so that the page
// never waits for it: stored (uncompressed) entries, each read once for its
// CRC and copied once, into the zip's Blob.
// Zip64 records are added only where a count or an offset no longer fits the
// classic fields, so that small zips stay readable by every extractor.
"use strict";

const ZipClassicCountLimit = 0xffff;
const ZipClassicSizeLimit = 0xffffffff;

// CRC-32 (the zip's polynomial), eight bytes a step: a 33 MB map takes a few
// tens of milliseconds rather than a few hundred.
const ZipCrcTables = (() => {
  const tables = new Uint32Array(8 * 256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    tables[n] = c >>> 0;
  }
  for (let n = 0; n < 256; ++n) {
    for (let t = 1; t < 8; ++t) {
      const previous = tables[(t - 1) * 256 + n];
      tables[t * 256 + n] = (previous >>> 8) ^ tables[previous & 0xff];
    }
  }
  return tables;
})();

function ComputeZipCrc(bytes) {
  const t = ZipCrcTables;
  let c = 0xffffffff;
  let i = 0;
  for (const end = bytes.length - 7; i < end; i += 8) {
    const low = c ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24));
    c = t[1792 + (low & 0xff)] ^ t[1536 + ((low >>> 8) & 0xff)] ^
        t[1280 + ((low >>> 16) & 0xff)] ^ t[1024 + (low >>> 24)] ^ t[768 + bytes[i + 4]] ^
        t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
  }
  for (; i < bytes.length; ++i) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function SetZipUint64(view, at, value) {
  view.setUint32(at, value % 0x100000000, true);
  view.setUint32(at + 4, Math.floor(value / 0x100000000), true);
}

// The local date and time of a moment, as the zip's MS-DOS fields hold them
// (two-second steps, 1980 at the earliest).
function MakeDosTime(milliseconds) {
  const moment = new Date(Math.max(milliseconds, new Date(1980, 0, 1).getTime()));
  return {
    date: ((moment.getFullYear() - 1980) << 9) | ((moment.getMonth() + 1) << 5) |
              moment.getDate(),
    time: (moment.getHours() << 11) | (moment.getMinutes() << 5) | (moment.getSeconds() >> 1),
  };
}

// entries: {name, data, time}: a name already safe and unique, the bytes as a
// Uint8Array, the moment to date the entry by (milliseconds since 1970).
// onEntry(done) is called after each entry. Gives the zip as a Blob.
async function MakeZip(entries, onEntry = () => {}) {
  const Utf8Names = 0x0800;
  const ClassicVersion = 20;
  const Zip64Version = 45;
  const encoder = new TextEncoder();
  const parts = [];
  const central = [];
  let offset = 0;
  let centralSize = 0;
  for (const [index, {name, data: bytes, time}] of entries.entries()) {
    const nameBytes = encoder.encode(name);
    if (bytes.length >= ZipClassicSizeLimit) throw new Error(name + " is too large for a zip");
    const crc = ComputeZipCrc(bytes);
    const {date, time: dosTime} = MakeDosTime(time);
    const seconds = Math.floor(time / 1000) >>> 0;
    // The exact time besides the MS-DOS one: the "UT" extra field, in UTC.
    const timeField = new DataView(new ArrayBuffer(9));
    timeField.setUint16(0, 0x5455, true);
    timeField.setUint16(2, 5, true);
    timeField.setUint8(4, 1);
    timeField.setUint32(5, seconds, true);
    const needsZip64 = offset >= ZipClassicSizeLimit;

    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, ClassicVersion, true);
    local.setUint16(6, Utf8Names, true);
    local.setUint16(10, dosTime, true);
    local.setUint16(12, date, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, bytes.length, true);
    local.setUint32(22, bytes.length, true);
    local.setUint16(26, nameBytes.length, true);
    local.setUint16(28, timeField.byteLength, true);

    const offsetField = new DataView(new ArrayBuffer(needsZip64 ? 12 : 0));
    if (needsZip64) {
      offsetField.setUint16(0, 0x0001, true);
      offsetField.setUint16(2, 8, true);
      SetZipUint64(offsetField, 4, offset);
    }
    const record = new DataView(new ArrayBuffer(46));
    record.setUint32(0, 0x02014b50, true);
    record.setUint16(4, Zip64Version, true);
    record.setUint16(6, needsZip64 ? Zip64Version : ClassicVersion, true);
    record.setUint16(8, Utf8Names, true);
    record.setUint16(12, dosTime, true);
    record.setUint16(14, date, true);
    record.setUint32(16, crc, true);
    record.setUint32(20, bytes.length, true);
    record.setUint32(24, bytes.length, true);
    record.setUint16(28, nameBytes.length, true);
    record.setUint16(30, timeField.byteLength + offsetField.byteLength, true);
    record.setUint32(42, needsZip64 ? ZipClassicSizeLimit : offset, true);

    parts.push(local, nameBytes, timeField, bytes);
    central.push(record, nameBytes, timeField, offsetField);
    offset += 30 + nameBytes.length + timeField.byteLength + bytes.length;
    centralSize += 46 + nameBytes.length + timeField.byteLength + offsetField.byteLength;
    onEntry(index + 1);
  }

  const count = entries.length;
  // A classic field at its largest value tells readers to look for the
  // zip64 record, so that value itself already needs one.
  const zip64End = count >= ZipClassicCountLimit || offset >= ZipClassicSizeLimit ||
                   centralSize >= ZipClassicSizeLimit;
  const tail = [];
  if (zip64End) {
    const record = new DataView(new ArrayBuffer(56));
    record.setUint32(0, 0x06064b50, true);
    SetZipUint64(record, 4, 44);
    record.setUint16(12, Zip64Version, true);
    record.setUint16(14, Zip64Version, true);
    SetZipUint64(record, 24, count);
    SetZipUint64(record, 32, count);
    SetZipUint64(record, 40, centralSize);
    SetZipUint64(record, 48, offset);
    const locator = new DataView(new ArrayBuffer(20));
    locator.setUint32(0, 0x07064b50, true);
    SetZipUint64(locator, 8, offset + centralSize);
    locator.setUint32(16, 1, true);
    tail.push(record, locator);
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, Math.min(count, ZipClassicCountLimit), true);
  end.setUint16(10, Math.min(count, ZipClassicCountLimit), true);
  end.setUint32(12, Math.min(centralSize, ZipClassicSizeLimit), true);
  end.setUint32(16, Math.min(offset, ZipClassicSizeLimit), true);
  tail.push(end);
  return new Blob([...parts, ...central, ...tail], {type: "application/zip"});
}
