// The application's view of the translations package: one import path for views.
export * from '@velto/i18n';
