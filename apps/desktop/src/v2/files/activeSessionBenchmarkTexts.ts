// The benchmark panel's own texts. They live here rather than in the shared catalogs
// because the benchmark is an optional part of the build: only the benchmark module
// imports this file, so a build without the benchmark carries none of these texts.
export interface BenchmarkTexts {
  suiteTitle: string;
  suiteConsent: string;
  collapse: string;
  expand: string;
  pickFiles: string;
  send: string;
  proposal: string;
  accept: string;
  decline: string;
  progress: string;
  statusIdle: string;
  statusWaitingPeer: string;
  statusOffered: string;
  statusSending: string;
  statusReceiving: string;
  statusDone: string;
  downloads: string;
  report: string;
  results: string;
  colMode: string;
  colSeconds: string;
  colEncoded: string;
  colSha: string;
  verified: string;
  noDirect: string;
  invalidMeasure: string;
  sessionLimit: string;
  badSelection: string;
  rejected: string;
  receiverBusy: string;
  receiverUnavailable: string;
  ackMismatch: string;
  hashMismatch: string;
  badBlock: string;
  badMessage: string;
  timeout: string;
  channelClosed: string;
  readinessLost: string;
  unauthorized: string;
}

export type BenchmarkCatalogs = Readonly<Record<'tr' | 'en', BenchmarkTexts>>;

export const BENCHMARK_CATALOGS: BenchmarkCatalogs = Object.freeze({
  en: {
    suiteTitle: 'Transfer test · {peer}',
    suiteConsent: 'I am ready to receive test files in this session',
    collapse: 'Collapse the transfer test',
    expand: 'Expand the transfer test',
    pickFiles: 'Test files',
    send: 'Start the test',
    proposal: 'Accept {count} files totaling {size} bytes?',
    accept: 'Accept',
    decline: 'Decline',
    progress: 'Test progress',
    statusIdle: 'Pick up to 16 files to measure the direct route.',
    statusWaitingPeer: 'Waiting for the other side to confirm it is ready.',
    statusOffered: 'Waiting for the other side to accept the test files…',
    statusSending: 'Sending in “{mode}” mode: file {index} of {count}',
    statusReceiving: 'Receiving in “{mode}” mode: file {index} of {count}',
    statusDone: 'The test finished; every file was verified.',
    downloads: 'Received files',
    report: 'Save JSON report',
    results: 'Results',
    colMode: 'Mode',
    colSeconds: 'Seconds',
    colEncoded: 'Encoded bytes',
    colSha: 'SHA-256',
    verified: 'Verified',
    noDirect: 'Could not verify a direct WebRTC route.',
    invalidMeasure: 'The route or the readiness changed during the measurement; the result is not valid.',
    sessionLimit: 'The selected files exceed the limit for this Velto session.',
    badSelection: 'Pick 1 to 16 files with valid names.',
    rejected: 'The other side declined the test files.',
    receiverBusy: 'The other side is busy with another test.',
    receiverUnavailable: 'The other side cannot run this test.',
    ackMismatch: 'The other side acknowledged a different number of blocks.',
    hashMismatch: 'A received file does not match its SHA-256.',
    badBlock: 'A bad or oversized block arrived.',
    badMessage: 'An unexpected test message arrived.',
    timeout: 'The other side did not answer in time.',
    channelClosed: 'The test channel closed.',
    readinessLost: 'The receiver is no longer ready; the test stopped.',
    unauthorized: 'The session no longer allows this test.',
  },
  tr: {
    suiteTitle: 'Aktarım testi · {peer}',
    suiteConsent: 'Bu oturumda test dosyalarını almaya hazırım',
    collapse: 'Aktarım testini daralt',
    expand: 'Aktarım testini genişlet',
    pickFiles: 'Test dosyaları',
    send: 'Testi başlat',
    proposal: 'Toplam {size} bayt tutan {count} dosya kabul edilsin mi?',
    accept: 'Kabul et',
    decline: 'Reddet',
    progress: 'Test ilerlemesi',
    statusIdle: 'Doğrudan yolu ölçmek için en çok 16 dosya seçin.',
    statusWaitingPeer: 'Karşı tarafın hazır olduğunu onaylaması bekleniyor.',
    statusOffered: 'Karşı tarafın test dosyalarını kabul etmesi bekleniyor…',
    statusSending: '“{mode}” kipinde gönderiliyor: {count} dosyadan {index}.',
    statusReceiving: '“{mode}” kipinde alınıyor: {count} dosyadan {index}.',
    statusDone: 'Test bitti; her dosya doğrulandı.',
    downloads: 'Alınan dosyalar',
    report: 'JSON raporunu kaydet',
    results: 'Sonuçlar',
    colMode: 'Kip',
    colSeconds: 'Saniye',
    colEncoded: 'Kodlanmış bayt',
    colSha: 'SHA-256',
    verified: 'Doğrulandı',
    noDirect: 'Doğrudan bir WebRTC yolu doğrulanamadı.',
    invalidMeasure: 'Ölçüm sırasında yol ya da hazır olma durumu değişti; sonuç geçerli değil.',
    sessionLimit: 'Seçilen dosyalar bu Velto oturumunun sınırını aşıyor.',
    badSelection: 'Geçerli adlara sahip 1 ile 16 arasında dosya seçin.',
    rejected: 'Karşı taraf test dosyalarını reddetti.',
    receiverBusy: 'Karşı taraf başka bir testle meşgul.',
    receiverUnavailable: 'Karşı taraf bu testi çalıştıramıyor.',
    ackMismatch: 'Karşı taraf farklı sayıda blok onayladı.',
    hashMismatch: 'Alınan bir dosya SHA-256 değeriyle uyuşmuyor.',
    badBlock: 'Hatalı ya da fazla büyük bir blok geldi.',
    badMessage: 'Beklenmeyen bir test iletisi geldi.',
    timeout: 'Karşı taraf zamanında yanıt vermedi.',
    channelClosed: 'Test kanalı kapandı.',
    readinessLost: 'Alıcı artık hazır değil; test durdu.',
    unauthorized: 'Oturum artık bu teste izin vermiyor.',
  },
});

/** Turkish when the browser language begins with "tr", else English. */
export function benchmarkLanguage(language: string | undefined): 'tr' | 'en' {
  return typeof language === 'string' && language.toLowerCase().startsWith('tr') ? 'tr' : 'en';
}

/** Fills `{name}` placeholders. */
export function fill(text: string, values: Readonly<Record<string, string | number>>): string {
  return text.replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? String(values[key]) : whole));
}
