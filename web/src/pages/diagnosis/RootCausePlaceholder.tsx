// The pages of the causes whose own page this build does not have yet: the cause's title, its symptom and
// a note that the page is coming.
import { useNavigate } from 'react-router';
import { Card, Page } from '../../shared/layout';

export const placeholderCauses: Record<number, { title: string; symptom: string }> = {
  1: { title: '开机自启泛滥', symptom: '开机慢' },
  2: { title: '后台进程偷资源', symptom: '用着用着卡' },
  4: { title: '流氓软件', symptom: '装了不该装的' },
  5: { title: '老电脑跑新系统', symptom: '电脑老了' },
  6: { title: '散热老化', symptom: '电脑很烫' },
  7: { title: '驱动/系统小故障', symptom: '系统小毛病' },
  8: { title: '网络问题', symptom: '上不了网' },
  9: { title: '外设问题', symptom: '打印机/U 盘/键鼠' },
  10: { title: '浏览器劫持', symptom: '浏览器被改' },
};

export default function RootCausePlaceholder({ cause: id }: { cause: number }) {
  const navigate = useNavigate();
  const cause = placeholderCauses[id];
  return (
    <Page back={{ text: '返回', onClick: () => navigate('/') }} title={cause?.title} subtitle={cause?.symptom}>
      <Card>
        <p>功能开发中，敬请期待</p>
      </Card>
    </Page>
  );
}
