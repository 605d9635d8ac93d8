// The delivery of one mail request: what the server says about it, and the user's
// explicit re-check of that same delivery (which never sends a second mail).
import { useEffect, useLayoutEffect, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import type { EmailReceipt, IdentityClient } from './client';
import { DeliveryWatch, deliveryTextKey, type DeliveryProps } from './emailSignIn';

export interface EmailDeliveryStatusProps {
  client: Pick<IdentityClient, 'base' | 'request'>;
  receipt: EmailReceipt;
  onUpdate?: (receipt: EmailReceipt) => void;
}

export function EmailDeliveryStatus({ client, receipt, onUpdate }: EmailDeliveryStatusProps) {
  if (!receipt.requestKey) return null;
  // A new origin or a new request is a new view with its own polling.
  return <DeliveryView key={`${client.base}\n${receipt.requestKey}`} client={client} receipt={receipt} onUpdate={onUpdate} />;
}

function DeliveryView(props: DeliveryProps) {
  const { t } = useI18n();
  const [watch] = useState(() => new DeliveryWatch(props));
  useLayoutEffect(() => watch.update(props));
  useEffect(() => {
    watch.start();
    return () => watch.stop();
  }, [watch]);
  const state = useSyncExternalStore(watch.subscribe, watch.getState);
  return (
    <div className="velto-email-delivery">
      <div role="status">
        <p>{t(deliveryTextKey(state))}</p>
        {state.reused && <p>{t('identity.mailExisting')}</p>}
      </div>
      <p className="velto-note">{t('identity.emailSpamReminder')}</p>
      {watch.checkShown() && (
        <button type="button" disabled={watch.checkDisabled()} onClick={() => void watch.check()}>
          {t('identity.mailRetry')}
          {state.wait > 0 ? ` (${state.wait})` : ''}
        </button>
      )}
    </div>
  );
}
