/// <reference types="vite/client" />

declare module 'virtual:velto-report-fonts' {
  export const regularUrl: string;
  export const boldUrl: string;
}
