// Stands in for a page that this version does not contain, and says so.
import { useEffect } from 'preact/hooks';
import { useTranslate } from '../i18n/i18n';
import { Icon } from '../ui/Icon';

export function UnbuiltPage({ page, title }: { page: string; title: string }) {
  const t = useTranslate();
  useEffect(() => {
    // The overview normally ends the boot skeleton after its first refresh; there is none here.
    if (page === 'home') window.dispatchEvent(new Event('kv:boot-ready'));
  }, [page]);
  return (
    <section class="kv-unbuilt" aria-labelledby="kv-unbuilt-title">
      <Icon name="grid" size={32} class="kv-unbuilt__icon" />
      <h1 id="kv-unbuilt-title" class="kv-unbuilt__title">
        {t('shell.unbuiltTitle', { page: title })}
      </h1>
      <p class="kv-unbuilt__hint">{t('shell.unbuiltHint')}</p>
    </section>
  );
}
